/*
 * Supplies a Backend whose failures are ordinary error results, so callers need no separate path
 * for having no backend.
 */
#include "core/audio/endpoints.hpp"

namespace vantorell::audio {
namespace {

// open_output is not overridden, so playback fails with the base class's own text, "no audio
// output".
class MissingBackend final : public Backend {
 public:
  Result<EndpointList> list_endpoints() override { return make_error(kText); }
  Result<std::unique_ptr<OpenEndpoint>, SetupError> open(const std::string&, DataFlow) override {
    return SetupError{SetupStage::Enumerator, kText};
  }

 private:
  static constexpr const char* kText = "no audio backend";
};

}  // namespace

std::shared_ptr<Backend> make_missing_backend() { return std::make_shared<MissingBackend>(); }

}  // namespace vantorell::audio

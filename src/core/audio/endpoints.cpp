#include "core/audio/endpoints.hpp"

#include <mutex>

namespace vantorell::audio {
namespace {

// Stands in until a platform backend is installed, so that a command that
// arrives too early fails with a text instead of crashing.
class MissingBackend final : public Backend {
 public:
  Result<EndpointList> list_endpoints() override { return make_error(kText); }
  Result<std::unique_ptr<OpenEndpoint>, SetupError> open(const std::string&, DataFlow) override {
    return SetupError{SetupStage::Enumerator, kText};
  }

 private:
  static constexpr const char* kText = "no audio backend";
};

std::mutex backend_mutex;
std::shared_ptr<Backend> installed_backend = std::make_shared<MissingBackend>();

}  // namespace

void set_backend(std::shared_ptr<Backend> new_backend) {
  if (!new_backend) new_backend = std::make_shared<MissingBackend>();
  const std::lock_guard lock(backend_mutex);
  installed_backend = std::move(new_backend);
}

std::shared_ptr<Backend> current_backend() {
  const std::lock_guard lock(backend_mutex);
  return installed_backend;
}

}  // namespace vantorell::audio

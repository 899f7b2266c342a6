#pragma once
// The Core Audio (WASAPI) endpoint layer: active endpoints of both
// directions, their friendly names and the console defaults, and shared,
// event-driven capture streams (loopback for render endpoints).
#include <memory>
#include <string>

#include "core/audio/endpoints.hpp"

namespace vantorell::win {

class WasapiBackend final : public audio::Backend {
 public:
  Result<audio::EndpointList> list_endpoints() override;
  Result<std::unique_ptr<audio::OpenEndpoint>, audio::SetupError> open(
      const std::string& id, audio::DataFlow default_flow) override;
};

}  // namespace vantorell::win

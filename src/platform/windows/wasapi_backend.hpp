#pragma once
// The Core Audio (WASAPI) endpoint layer: active endpoints of both
// directions, their friendly names and the console defaults, and shared,
// event-driven capture streams (loopback for render endpoints).
#include <cstdint>
#include <memory>
#include <string>

#include "core/audio/endpoints.hpp"

// The core's output stream interface, where the core has it: then the
// backend offers the speech output through it.
#if __has_include("core/audio/output.hpp")
#include "core/audio/output.hpp"
#define VANTORELL_HAVE_OUTPUT_STREAM 1
#else
#define VANTORELL_HAVE_OUTPUT_STREAM 0
#endif

namespace vantorell::win {

class WasapiBackend final : public audio::Backend {
 public:
  Result<audio::EndpointList> list_endpoints() override;
  Result<std::unique_ptr<audio::OpenEndpoint>, audio::SetupError> open(
      const std::string& id, audio::DataFlow default_flow) override;
#if VANTORELL_HAVE_OUTPUT_STREAM
  // The speech output: a WasapiOutput on the default render endpoint.
  Result<std::unique_ptr<audio::OutputStream>, audio::OutputError> open_output(
      std::uint32_t sample_rate, std::uint16_t channels, log::LoggerPtr logger) override;
#endif
};

}  // namespace vantorell::win

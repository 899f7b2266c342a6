#pragma once
// The audio endpoint layer: the only door from the audio core to the sound
// system. One backend per platform (PulseAudio on Linux, a scripted fake for
// tests; a WASAPI backend fits the same shape). Each program owns its backend
// (see core/program/program.hpp) and hands a share of it to what uses it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/audio/output.hpp"
#include "core/log/log.hpp"
#include "core/result.hpp"

namespace vantorell::audio {

enum class DataFlow { Capture, Render };

// An endpoint's own sample format (the "mix format"). Samples are
// interleaved, little-endian, `bits_per_sample / 8` bytes each (the
// container size), one frame is `block_align` bytes.
struct MixFormat {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint16_t block_align = 0;
  bool is_float = false;
};

struct EndpointInfo {
  std::string id;             // empty when it cannot be read
  std::string friendly_name;  // empty when it cannot be read
};

struct EndpointList {
  std::vector<EndpointInfo> capture;  // in the system's order
  std::vector<EndpointInfo> render;
  std::optional<std::string> default_capture_id;
  std::optional<std::string> default_render_id;
};

// Where opening a capture stream failed; the capture thread prints one
// "[wasapi] ... error" line per stage.
enum class SetupStage { Enumerator, Device, Client, Format, Init, Event, CaptureClient, Start };

struct SetupError {
  SetupStage stage;
  std::string text;
};

enum class WaitResult { Signalled, TimedOut, Failed };

// A started capture stream (shared, event-driven). Used by one thread.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;  // stops the stream and releases it
  // Waits for the next packet for at most `timeout`.
  virtual WaitResult wait(std::chrono::milliseconds timeout) = 0;
  // Takes every packet waiting and appends their frames' bytes to `queue`,
  // as delivered, so that a reader held up for a while catches up at once.
  // Nothing waiting appends nothing. Error: the read failed.
  virtual Status read_packet(std::deque<std::uint8_t>& queue) = 0;
  // How many times since the last call the endpoint said it had dropped
  // audio before a packet it delivered; 0 where it cannot tell.
  virtual std::size_t take_discontinuities() { return 0; }
};

// An endpoint found and activated, its mix format read, not yet streaming.
class OpenEndpoint {
 public:
  virtual ~OpenEndpoint() = default;
  virtual DataFlow flow() const = 0;
  virtual const MixFormat& format() const = 0;
  // Initialises and starts a capture stream in the endpoint's own format:
  // loopback exactly when flow() is Render. Failure stages: Init, Event,
  // CaptureClient, Start.
  virtual Result<std::unique_ptr<CaptureStream>, SetupError> start() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Active capture and render endpoints with the default ids.
  virtual Result<EndpointList> list_endpoints() = 0;
  // Finds an endpoint by id (empty id: the default endpoint of
  // `default_flow`), activates it and reads its mix format. Failure stages:
  // Enumerator, Device, Client, Format. A found endpoint keeps its own flow.
  virtual Result<std::unique_ptr<OpenEndpoint>, SetupError> open(const std::string& id,
                                                                 DataFlow default_flow) = 0;
  // Opens a playback stream on the default output device; what befalls the
  // stream once it plays (its device went away) goes to `logger`. A backend
  // without sound output keeps this default.
  virtual Result<std::unique_ptr<OutputStream>, OutputError> open_output(std::uint32_t /*sample_rate*/,
                                                                         std::uint16_t /*channels*/,
                                                                         log::LoggerPtr /*logger*/) {
    return OutputError{OutputStage::Device, "no audio output"};
  }
};

// A backend for a program built without sound: every listing and opening
// fails with "no audio backend".
std::shared_ptr<Backend> make_missing_backend();

}  // namespace vantorell::audio

#pragma once
// Sound output on the default render endpoint (console role) for the
// coaching service's speech: a shared, event-driven render stream fed from a
// queue of PCM16 buffers, silence while the queue is empty.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log/log.hpp"
#include "core/result.hpp"
#include "platform/windows/pcm_feed.hpp"

namespace vantorell::win {

// Where opening the output failed: no default render endpoint, or a stream
// on it could not be set up.
struct OutputFailure {
  enum class Stage { Device, Stream } stage;
  std::string text;
};

class WasapiOutput {
 public:
  // Opens the default render endpoint for buffers of `sample_rate` and
  // `channels` and starts playing silence. The render thread owns every
  // Core Audio object; this returns once it has started or failed. The
  // output's end while it plays (its device went away) goes to `logger`.
  static Result<std::unique_ptr<WasapiOutput>, OutputFailure> open_default(std::uint32_t sample_rate,
                                                                           std::uint16_t channels,
                                                                           log::LoggerPtr logger);
  // Ends the sound at once and releases the device.
  ~WasapiOutput();
  WasapiOutput(const WasapiOutput&) = delete;
  WasapiOutput& operator=(const WasapiOutput&) = delete;

  // Queues interleaved samples behind the ones already queued; never waits
  // for the device.
  void append(std::vector<std::int16_t> samples);
  // Ends the buffer that is playing and discards every queued one, including
  // what the device already holds. Later appends play again.
  void stop();
  // Frames appended and not yet handed to the device, at the buffers' rate.
  std::size_t queued_frames() const;

  // Use open_default(); public for make_unique only.
  WasapiOutput(std::uint32_t sample_rate, std::uint16_t channels, log::LoggerPtr logger);
  // What this object and its render thread share.
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace vantorell::win

#pragma once
// Sound output on the system's default output device, for the coaching
// service's speech. A backend opens one stream per session; the core feeds
// it PCM buffers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantorell::audio {

// Where opening an output failed: no usable output device (or no sound
// server), or the stream on it could not be created.
enum class OutputStage { Device, Stream };

struct OutputError {
  OutputStage stage;
  std::string text;
};

// A playback stream of signed 16-bit samples, interleaved, in the rate and
// channel count it was opened with. Buffers play one after another in the
// order they were appended; while nothing is queued the stream stays open
// and plays silence. Used from one thread at a time.
class OutputStream {
 public:
  virtual ~OutputStream() = default;  // ends the sound at once and releases the device
  // Queues a buffer behind the ones already queued; never waits for the
  // device.
  virtual void append(std::vector<std::int16_t> samples) = 0;
  // Ends the buffer that is playing and discards every queued one. The
  // stream stays open; later appends play again.
  virtual void stop() = 0;
  // Frames appended but not yet played (an estimate: what the backend still
  // holds itself).
  virtual std::size_t queued_frames() const = 0;
};

}  // namespace vantorell::audio

#pragma once
// A record stream on one source, in the shape of an event-driven capture
// client: the read callback signals, the capture thread waits for the signal
// and takes one fragment per signalled wait.
#include <pulse/channelmap.h>
#include <pulse/sample.h>
#include <pulse/stream.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/audio/endpoints.hpp"
#include "platform/pulse/pulse_connection.hpp"

namespace vantorell::pulse {

// How much audio the server hands over per read callback. Small fragments
// with PA_STREAM_ADJUST_LATENCY also make an idle monitor source start
// delivering at once instead of after a second or two.
inline constexpr pa_usec_t kFragmentMicros = 20'000;

class PulseCaptureStream final : public audio::CaptureStream {
 public:
  explicit PulseCaptureStream(std::shared_ptr<Connection> connection);
  ~PulseCaptureStream() override;
  PulseCaptureStream(const PulseCaptureStream&) = delete;
  PulseCaptureStream& operator=(const PulseCaptureStream&) = delete;

  // Records from `source` in `spec` and waits until the stream runs.
  // Failure stages: Init (the stream cannot be made or connected), Start
  // (the server refused or did not start it).
  Result<void, audio::SetupError> start(const std::string& source, const pa_sample_spec& spec,
                                        const std::optional<pa_channel_map>& channel_map);

  // Signalled when a fragment is waiting, or when the stream has ended, so
  // that the following read reports the end.
  audio::WaitResult wait(std::chrono::milliseconds timeout) override;
  // One fragment. A hole in the stream appends silence of its length.
  Status read_packet(std::deque<std::uint8_t>& queue) override;

 private:
  static void on_readable(pa_stream* stream, size_t bytes, void* self);
  static void on_state(pa_stream* stream, void* self);
  // Loop thread or loop lock held; takes mutex_ (always after the loop lock).
  void raise_signal(bool ended);
  bool more_to_read() const;     // loop lock held
  std::string end_reason() const;  // loop lock held

  std::shared_ptr<Connection> connection_;
  pa_stream* stream_ = nullptr;  // loop lock held for every use

  std::mutex mutex_;  // guards the two flags below; never held while taking the loop lock
  std::condition_variable signalled_;
  bool readable_ = false;  // auto-reset by wait()
  bool ended_ = false;
};

}  // namespace vantorell::pulse

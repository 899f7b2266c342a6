#pragma once
// A record stream on one source, in the shape of an event-driven capture
// client. The read callback itself takes every fragment off the stream into
// the capture's own buffer and signals the capture thread only once a whole
// chunk's worth is there (or the stream ended): one wake-up of the capture
// thread per chunk, and no second trip through the loop lock to drop the
// fragment.
#include <pulse/channelmap.h>
#include <pulse/sample.h>
#include <pulse/stream.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/audio/endpoints.hpp"
#include "platform/pulse/pulse_connection.hpp"

namespace vantorell::pulse {


class PulseCaptureStream final : public audio::CaptureStream {
 public:
  explicit PulseCaptureStream(std::shared_ptr<Connection> connection);
  ~PulseCaptureStream() override;
  PulseCaptureStream(const PulseCaptureStream&) = delete;
  PulseCaptureStream& operator=(const PulseCaptureStream&) = delete;

  // Records from `source` in `spec` and waits until the stream runs. The
  // capture thread is woken once `chunk_bytes` are buffered. Failure stages: Init (the stream cannot
  // be made or connected), Start (the server refused or did not start it).
  Result<void, audio::SetupError> start(const std::string& source, const pa_sample_spec& spec,
                                        const std::optional<pa_channel_map>& channel_map,
                                        std::size_t chunk_bytes);

  // Signalled when a chunk's worth is buffered, or when the stream has
  // ended, so that the following read reports the end. A wait that times out
  // with some audio buffered counts as signalled, so that the capture thread
  // still takes what is there after every wait.
  audio::WaitResult wait(std::chrono::milliseconds timeout) override;
  // Everything buffered since the last read. A hole in the stream appends
  // silence of its length.
  Status read_packet(std::deque<std::uint8_t>& queue) override;

 private:
  static void on_readable(pa_stream* stream, size_t bytes, void* self);
  static void on_state(pa_stream* stream, void* self);
  // Loop thread: moves every readable fragment into buffered_.
  void take_fragments();
  // mutex_ held: keeps the buffer within its bound.
  void drop_oldest_beyond_bound();
  // mutex_ held: the reader's part-chunk and the buffer make a whole chunk.
  bool chunk_ready() const;
  // Loop thread or loop lock held; takes mutex_ (always after the loop lock).
  void end_stream(std::string reason);
  // Inside a catch block, in a callback: the failure ends the stream, so
  // the capture thread reads it as the stream's end and reports it through
  // its own logger.
  void end_on_failure(std::string_view callback) noexcept;
  std::string end_reason() const;  // loop lock held

  std::shared_ptr<Connection> connection_;
  pa_stream* stream_ = nullptr;  // loop lock held for every use
  std::size_t chunk_bytes_ = 0;  // set before the stream connects

  std::mutex mutex_;  // guards the members below; never held while taking the loop lock
  std::condition_variable signalled_;
  std::deque<std::uint8_t> buffered_;  // audio taken off the stream, not yet read
  // What the reader holds beyond whole chunks: it took a part-chunk after a
  // wait that timed out, or more than a chunk. Counting it keeps a chunk
  // from waiting for a whole further chunk of audio.
  std::size_t carried_ = 0;
  bool ended_ = false;
  std::string end_text_;
};

}  // namespace vantorell::pulse

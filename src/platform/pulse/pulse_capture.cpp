#include "platform/pulse/pulse_capture.hpp"

#include <pulse/error.h>

#include <fmt/format.h>

#include <algorithm>

#include "core/log/guard.hpp"
#include "platform/pulse/pulse_fragment.hpp"

namespace vantorell::pulse {

namespace {

constexpr const char* kStreamName = "Vantorell capture";

// Small fragments keep the moment a chunk is complete close to the moment
// its last sample was recorded. With PA_STREAM_ADJUST_LATENCY they also make
// an idle monitor source start delivering at once instead of after a second
// or two. They cost only short wake-ups of the loop thread: the capture
// thread is woken once per chunk all the same (take_fragments).
constexpr pa_usec_t kFragmentMicros = 20'000;

// A capture thread that stops reading must not make the buffer grow for
// ever: beyond this many chunks the oldest whole chunks give way, as the
// server's own buffer would overrun.
constexpr std::size_t kMaxBufferedChunks = 50;

pa_buffer_attr small_fragments(const pa_sample_spec& spec) {
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentMicros, &spec));
  return attr;
}

}  // namespace

PulseCaptureStream::PulseCaptureStream(std::shared_ptr<Connection> connection)
    : connection_(std::move(connection)) {}

PulseCaptureStream::~PulseCaptureStream() {
  if (stream_ == nullptr) {
    return;
  }
  auto held = connection_->lock();
  // Once the callbacks are cleared under the lock, none of them can reach
  // this object any more.
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
    pa_stream_disconnect(stream_);
  }
  pa_stream_unref(stream_);
}

Result<void, audio::SetupError> PulseCaptureStream::start(
    const std::string& source, const pa_sample_spec& spec,
    const std::optional<pa_channel_map>& channel_map, std::size_t chunk_bytes) {
  using audio::SetupError;
  using audio::SetupStage;
  chunk_bytes_ = std::max<std::size_t>(chunk_bytes, 1);
  auto held = connection_->lock();
  stream_ = pa_stream_new(connection_->context(), kStreamName, &spec,
                          channel_map ? &*channel_map : nullptr);
  if (stream_ == nullptr) {
    return SetupError{SetupStage::Init, connection_->last_error()};
  }
  pa_stream_set_state_callback(stream_, &PulseCaptureStream::on_state, this);
  pa_stream_set_read_callback(stream_, &PulseCaptureStream::on_readable, this);

  const pa_buffer_attr attr = small_fragments(spec);
  // DONT_MOVE: a stream whose endpoint goes away fails (and the capture
  // reports a read error) instead of silently following another device.
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
    return SetupError{SetupStage::Init, connection_->last_error()};
  }
  const bool running = connection_->wait_until(
      [this] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) ||
                      pa_stream_get_state(stream_) == PA_STREAM_READY; },
      kRequestTimeout);
  if (!running || pa_stream_get_state(stream_) != PA_STREAM_READY) {
    return SetupError{SetupStage::Start,
                      running ? connection_->last_error() : std::string("timed out")};
  }
  return {};
}

audio::WaitResult PulseCaptureStream::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  const bool ready = signalled_.wait_for(
      lock, timeout, [this] { return ended_ || chunk_ready(); });
  return ready || !buffered_.empty() ? audio::WaitResult::Signalled : audio::WaitResult::TimedOut;
}

Status PulseCaptureStream::read_packet(std::deque<std::uint8_t>& queue) {
  std::lock_guard lock(mutex_);
  if (ended_) {
    return make_error(end_text_);
  }
  queue.insert(queue.end(), buffered_.begin(), buffered_.end());
  carried_ = (carried_ + buffered_.size()) % chunk_bytes_;
  buffered_.clear();
  return {};
}

void PulseCaptureStream::drop_oldest_beyond_bound() {
  const std::size_t bound = kMaxBufferedChunks * chunk_bytes_;
  if (buffered_.size() <= bound) return;
  // Whole chunks only, so that the reader's chunk boundaries stay where they were.
  const std::size_t excess = buffered_.size() - bound;
  const std::size_t dropped = (excess + chunk_bytes_ - 1) / chunk_bytes_ * chunk_bytes_;
  buffered_.erase(buffered_.begin(), buffered_.begin() + static_cast<std::ptrdiff_t>(dropped));
}

bool PulseCaptureStream::chunk_ready() const { return carried_ + buffered_.size() >= chunk_bytes_; }

void PulseCaptureStream::take_fragments() {
  bool ready = false;
  while (true) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(stream_, &data, &bytes) < 0) {
      return end_stream(connection_->last_error());
    }
    if (bytes == 0) {
      break;
    }
    {
      std::lock_guard lock(mutex_);
      append_fragment(buffered_, data, bytes);
      drop_oldest_beyond_bound();
      ready = chunk_ready();
    }
    if (pa_stream_drop(stream_) < 0) {
      return end_stream(connection_->last_error());
    }
  }
  if (ready) {
    signalled_.notify_one();
  }
}

std::string PulseCaptureStream::end_reason() const {
  if (stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_FAILED) {
    return "the audio stream failed: " + connection_->last_error();
  }
  return "the audio stream has ended";
}

void PulseCaptureStream::end_stream(std::string reason) {
  {
    std::lock_guard lock(mutex_);
    if (!ended_) {
      ended_ = true;
      end_text_ = std::move(reason);
    }
  }
  signalled_.notify_one();
}

void PulseCaptureStream::end_on_failure(std::string_view callback) noexcept {
  std::string reason;
  try {
    reason = fmt::format("the {} failed: {}", callback, log::current_exception_text());
  } catch (...) {
    // No memory for the text: the stream still ends, without its reason.
  }
  end_stream(std::move(reason));
}

void PulseCaptureStream::on_readable(pa_stream* /*stream*/, size_t /*bytes*/, void* self) {
  auto* capture = static_cast<PulseCaptureStream*>(self);
  try {
    capture->take_fragments();
  } catch (...) {
    capture->end_on_failure("read callback");
  }
}

void PulseCaptureStream::on_state(pa_stream* stream, void* self) {
  auto* capture = static_cast<PulseCaptureStream*>(self);
  try {
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
      capture->end_stream(capture->end_reason());
    }
  } catch (...) {
    capture->end_on_failure("stream state callback");
  }
  capture->connection_->wake();
}

}  // namespace vantorell::pulse

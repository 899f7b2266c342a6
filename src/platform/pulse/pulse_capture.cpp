#include "platform/pulse/pulse_capture.hpp"

#include <pulse/error.h>

#include "core/log/guard.hpp"
#include "platform/pulse/pulse_fragment.hpp"

namespace vantorell::pulse {

namespace {

constexpr const char* kStreamName = "Vantorell capture";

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
    const std::optional<pa_channel_map>& channel_map) {
  using audio::SetupError;
  using audio::SetupStage;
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
  if (!signalled_.wait_for(lock, timeout, [this] { return readable_ || ended_; })) {
    return audio::WaitResult::TimedOut;
  }
  readable_ = false;
  return audio::WaitResult::Signalled;
}

Status PulseCaptureStream::read_packet(std::deque<std::uint8_t>& queue) {
  auto held = connection_->lock();
  if (stream_ == nullptr || pa_stream_get_state(stream_) != PA_STREAM_READY) {
    return make_error(end_reason());
  }
  const void* data = nullptr;
  size_t bytes = 0;
  if (pa_stream_peek(stream_, &data, &bytes) < 0) {
    return make_error(connection_->last_error());
  }
  if (bytes == 0) {
    return {};
  }
  append_fragment(queue, data, bytes);
  if (pa_stream_drop(stream_) < 0) {
    return make_error(connection_->last_error());
  }
  // A thread that fell behind finds the next fragment at once rather than
  // after the next callback, so no backlog builds up in the server.
  if (more_to_read()) {
    raise_signal(false);
  }
  return {};
}

bool PulseCaptureStream::more_to_read() const {
  const size_t readable = pa_stream_readable_size(stream_);
  return readable != static_cast<size_t>(-1) && readable > 0;
}

std::string PulseCaptureStream::end_reason() const {
  if (stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_FAILED) {
    return "the audio stream failed: " + connection_->last_error();
  }
  return "the audio stream has ended";
}

void PulseCaptureStream::raise_signal(bool ended) {
  {
    std::lock_guard lock(mutex_);
    if (ended) {
      ended_ = true;
    } else {
      readable_ = true;
    }
  }
  signalled_.notify_one();
}

void PulseCaptureStream::on_readable(pa_stream* /*stream*/, size_t /*bytes*/, void* self) {
  (void)log::run_guarded("[pulse] read callback",
                     [self] { static_cast<PulseCaptureStream*>(self)->raise_signal(false); });
}

void PulseCaptureStream::on_state(pa_stream* stream, void* self) {
  auto* capture = static_cast<PulseCaptureStream*>(self);
  (void)log::run_guarded("[pulse] stream state callback", [stream, capture] {
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
      capture->raise_signal(true);
    }
  });
  capture->connection_->wake();
}

}  // namespace vantorell::pulse

#include "platform/pulse/pulse_output.hpp"

#include <pulse/introspect.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace vantorell::pulse {

namespace {

constexpr const char* kStreamName = "Vantorell speech";
// How far ahead of the sound the stream is kept filled (with silence when
// nothing is queued): the delay between an append and its sound, and the
// most a stop can leave playing on the server.
constexpr pa_usec_t kTargetLatencyMicros = 60'000;

using audio::OutputError;
using audio::OutputStage;

pa_buffer_attr low_latency(const pa_sample_spec& spec) {
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kTargetLatencyMicros, &spec));
  // Playing starts at once and never pauses on an empty buffer: the stream
  // is kept filled with silence instead.
  attr.prebuf = 0;
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  return attr;
}

}  // namespace

Result<std::unique_ptr<audio::OutputStream>, OutputError> open_playback(std::uint32_t sample_rate,
                                                                        std::uint16_t channels) {
  auto connection = Connection::open();
  if (!connection) return OutputError{OutputStage::Device, connection.error().text};
  const pa_sample_spec spec{PA_SAMPLE_S16LE, sample_rate, static_cast<std::uint8_t>(channels)};
  if (pa_sample_spec_valid(&spec) == 0) return OutputError{OutputStage::Stream, "unsupported sample format"};
  auto stream = std::make_unique<PulseOutputStream>(connection.value(), channels);
  if (auto started = stream->start(spec); !started) return started.error();
  return std::unique_ptr<audio::OutputStream>(std::move(stream));
}

PulseOutputStream::PulseOutputStream(std::shared_ptr<Connection> connection, std::uint16_t channels)
    : connection_(std::move(connection)), channels_(channels) {}

PulseOutputStream::~PulseOutputStream() {
  if (stream_ == nullptr) return;
  auto held = connection_->lock();
  // Cleared under the lock: no callback can reach this object afterwards.
  pa_stream_set_write_callback(stream_, nullptr, nullptr);
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
}

Result<void, OutputError> PulseOutputStream::start(const pa_sample_spec& spec) {
  auto held = connection_->lock();
  stream_ = pa_stream_new(connection_->context(), kStreamName, &spec, nullptr);
  if (stream_ == nullptr) return OutputError{OutputStage::Stream, connection_->last_error()};
  pa_stream_set_state_callback(stream_, &PulseOutputStream::on_state, this);
  pa_stream_set_write_callback(stream_, &PulseOutputStream::on_writable, this);
  const pa_buffer_attr attr = low_latency(spec);
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY);
  // No device name: the server's default sink.
  if (pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) < 0) {
    return OutputError{OutputStage::Stream, connection_->last_error()};
  }
  const bool settled = connection_->wait_until(
      [this] {
        const auto state = pa_stream_get_state(stream_);
        return !PA_STREAM_IS_GOOD(state) || state == PA_STREAM_READY;
      },
      kRequestTimeout);
  if (!settled || pa_stream_get_state(stream_) != PA_STREAM_READY) {
    // A server without any sink fails the stream here.
    return OutputError{OutputStage::Device, settled ? connection_->last_error() : std::string("timed out")};
  }
  return {};
}

void PulseOutputStream::append(std::vector<std::int16_t> samples) {
  auto held = connection_->lock();
  pending_.insert(pending_.end(), samples.begin(), samples.end());
}

void PulseOutputStream::stop() {
  auto held = connection_->lock();
  pending_.clear();
  // Drops what the server still holds, so the sound ends now rather than
  // after the buffered latency. The request finishes on its own.
  if (pa_operation* flushing = pa_stream_flush(stream_, nullptr, nullptr)) pa_operation_unref(flushing);
}

std::size_t PulseOutputStream::queued_frames() const {
  auto held = connection_->lock();
  return pending_.size() / std::max<std::uint16_t>(channels_, 1);
}

void PulseOutputStream::fill(std::size_t bytes) {
  void* data = nullptr;
  std::size_t size = bytes;
  if (pa_stream_begin_write(stream_, &data, &size) < 0 || data == nullptr) return;
  auto* out = static_cast<std::int16_t*>(data);
  const std::size_t wanted = size / sizeof(std::int16_t);
  const std::size_t taken = std::min(wanted, pending_.size());
  std::copy_n(pending_.begin(), taken, out);
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
  // Silence for whatever the queue could not fill.
  std::memset(out + taken, 0, (wanted - taken) * sizeof(std::int16_t));
  pa_stream_write(stream_, data, wanted * sizeof(std::int16_t), nullptr, 0, PA_SEEK_RELATIVE);
}

void PulseOutputStream::on_writable(pa_stream* /*stream*/, size_t bytes, void* self) {
  static_cast<PulseOutputStream*>(self)->fill(bytes);
}

void PulseOutputStream::on_state(pa_stream* /*stream*/, void* self) {
  static_cast<PulseOutputStream*>(self)->connection_->wake();
}

}  // namespace vantorell::pulse

/*
 * Runs one capture source from opening its endpoint to the end of its thread. Packet bytes collect
 * in a queue until a whole chunk is there, which is converted to 16 kHz mono and handed to the
 * event sink, the level pair, the relay channel and the recorder, each of them optional. The
 * format is checked before the stream starts, because the chunk arithmetic relies on a non-zero
 * ratio and frame size. Clearing the shared capturing flag stops the loop; setup and read errors
 * are logged and end it too.
 */
#include "core/audio/capture.hpp"

#include <fmt/format.h>

#include <chrono>
#include <deque>
#include <utility>

#include "core/audio/audio_json.hpp"
#include "core/audio/convert.hpp"
#include "core/log/guard.hpp"

namespace vantorell::audio {
namespace {

// Bounds each wait, so a cleared capturing flag is noticed even while the endpoint delivers no
// packets.
constexpr auto kPacketWait = std::chrono::milliseconds(100);

const char* setup_stage_label(SetupStage stage) {
  switch (stage) {
    case SetupStage::Enumerator: return "enumerator";
    case SetupStage::Device: return "device";
    case SetupStage::Client: return "client";
    case SetupStage::Format: return "format";
    case SetupStage::Init: return "init";
    case SetupStage::Event: return "event";
    case SetupStage::CaptureClient: return "capture client";
    case SetupStage::Start: return "start";
  }
  return "setup";
}

// Capture lines keep their bare form on the console.
void report(const CaptureStart& start, std::string_view line) { log::write_plain(start.logger.get(), line); }

void report_setup_error(const CaptureStart& start, const SetupError& error) {
  report(start, fmt::format("[wasapi] {} error: {}", setup_stage_label(error.stage), error.text));
}

// A format the conversion cannot take: a rate with a ratio of 0, or frames
// of no size, which would make chunks out of nothing without end.
std::optional<std::string> unusable_format(const MixFormat& format) {
  if (format.sample_rate < kMinDeviceRate) {
    return fmt::format("sample rate {} Hz is below {} Hz", format.sample_rate, kMinDeviceRate);
  }
  if (format.channels == 0) return std::string("format has no channels");
  if (format.block_align == 0) return std::string("format has a block alignment of 0");
  return std::nullopt;
}

// Works on the caller's thread, so a slow receiver delays the next packet read. The level is
// measured once on the converted samples, and the event and the level pair therefore agree on its
// rms.
void deliver_chunk(CaptureStart& start, const AudioChunk& chunk) {
  const auto samples = pcm16_bytes_to_f32(chunk);
  const AudioLevel level = measure_level(samples);
  if (start.events) start.events->emit(start.event_name, to_json(level));
  if (start.levels) start.levels->report(start.level_source, level.rms);
  // A full or closed channel drops the chunk: capture never waits for the relay.
  if (start.sink) (void)start.sink->try_send(chunk);
  if (start.recorder) {
    auto& [side, recorder] = *start.recorder;
    try {
      recorder->push_stereo_samples(side, chunk);
    } catch (...) {
      // The recording misses this chunk; capture and the relay go on.
    }
  }
}

void stream_chunks(CaptureStart& start, CaptureStream& stream, const MixFormat& format,
                   std::size_t ratio) {
  const std::size_t sample_size = format.bits_per_sample / 8U;
  const std::size_t frames_per_chunk = ratio * kChunkSamples;
  // At 48 kHz stereo float the ratio is 3 and a frame 8 bytes: 4,800 frames, or 38,400 bytes, make
  // one chunk.
  const std::size_t bytes_per_chunk = frames_per_chunk * format.block_align;
  std::deque<std::uint8_t> queue;
  while (start.capturing->load()) {
    if (stream.wait(kPacketWait) != WaitResult::Signalled) continue;
    if (auto read = stream.read_packet(queue); !read) {
      report(start, fmt::format("[wasapi] read error: {}", read.error().text));
      return;
    }
    if (const std::size_t gaps = stream.take_discontinuities(); gaps > 0) {
      report(start, fmt::format("[wasapi] {} discontinuity: the endpoint dropped audio before {} packet(s)",
                                start.loopback ? "loopback" : "capture", gaps));
    }
    // One packet may complete several chunks or none. A remainder stays queued for the next
    // packet, and is dropped when the thread ends.
    while (queue.size() >= bytes_per_chunk) {
      const AudioChunk chunk = to_mono_i16(queue, frames_per_chunk, format.block_align,
                                           format.channels, sample_size, format.is_float, ratio);
      // Without this exit, a conversion that yields nothing and leaves the queue as it was would
      // loop here forever.
      if (chunk.empty()) break;
      deliver_chunk(start, chunk);
    }
  }
}

}  // namespace

CaptureRatio capture_ratio(std::uint32_t sample_rate) {
  if (sample_rate % kOutputRate == 0) return {sample_rate / kOutputRate, false};
  // Adding half the output rate before the integer division rounds to nearest: 44,100 gives 52,100
  // / 16,000 = 3, and 8,000 gives exactly 1, while 7,999 would give 0.
  return {(sample_rate + kOutputRate / 2) / kOutputRate, true};
}

namespace {

void capture_from_endpoint(CaptureStart& start) {
  auto opened = start.backend->open(start.endpoint_id,
                                    start.loopback ? DataFlow::Render : DataFlow::Capture);
  if (!opened) return report_setup_error(start, opened.error());
  OpenEndpoint& endpoint = *opened.value();

  const MixFormat format = endpoint.format();
  if (auto problem = unusable_format(format)) {
    return report_setup_error(start, {SetupStage::Format, *problem});
  }
  report(start, fmt::format("[wasapi] {} format: {}Hz {}ch {}bit {}", start.loopback ? "loopback" : "capture",
                            format.sample_rate, format.channels, format.bits_per_sample,
                            format.is_float ? "float" : "int"));

  auto started = endpoint.start();
  if (!started) return report_setup_error(start, started.error());
  // Declared after the opened endpoint, so it is destroyed first on every way out.
  const std::unique_ptr<CaptureStream> stream = std::move(started.value());

  const CaptureRatio ratio = capture_ratio(format.sample_rate);
  if (ratio.non_integer) {
    report(start, fmt::format("[wasapi] non-integer ratio {}/16000, using nearest", format.sample_rate));
  }
  stream_chunks(start, *stream, format, ratio.ratio);
  // Leaving stops the stream, then releases the endpoint.
}

}  // namespace

// Takes the start by value, so the thread itself owns the sink and shares. The guard matters
// because an exception leaving a noexcept function would terminate the process.
void run_capture_thread(CaptureStart start) noexcept {
  (void)log::run_guarded("[wasapi] capture thread", [&start] { capture_from_endpoint(start); }, start.logger.get());
  // Leaving releases the sink (closing its channel) and this thread's share
  // of the recorder.
}

}  // namespace vantorell::audio

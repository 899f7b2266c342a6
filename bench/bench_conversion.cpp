// The capture thread's per-chunk work for a 48 kHz stereo float endpoint:
// queue one chunk's worth of packet bytes, convert it to 16 kHz mono at
// ratio 3, and measure its level. The "realtime_x" counter says how many
// times faster than real time one core does it (a chunk is 100 ms of audio).
#include <benchmark/benchmark.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <deque>
#include <numbers>
#include <vector>

#include "core/audio/convert.hpp"

namespace {

constexpr std::size_t kRatio = 3;
constexpr std::size_t kChannels = 2;
constexpr std::size_t kFrameBytes = 4 * kChannels;
constexpr std::size_t kChunkFrames = kRatio * 1600;

std::vector<std::uint8_t> stereo_float_tone(std::size_t frames) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(frames * kFrameBytes);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto value = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 48000.0));
    const auto bits = std::bit_cast<std::uint32_t>(value);
    for (std::size_t ch = 0; ch < kChannels; ++ch) {
      for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
    }
  }
  return bytes;
}

void BM_ChunkConversion48kStereoFloat(benchmark::State& state) {
  const auto packet = stereo_float_tone(kChunkFrames);
  std::deque<std::uint8_t> queue;
  for (auto _ : state) {
    queue.insert(queue.end(), packet.begin(), packet.end());
    const auto chunk = vantorell::audio::to_mono_i16(queue, kChunkFrames, kFrameBytes, kChannels, 4, true, kRatio);
    const auto samples = vantorell::audio::pcm16_bytes_to_f32(chunk);
    const auto level = vantorell::audio::measure_level(samples);
    benchmark::DoNotOptimize(level);
  }
  const auto chunks = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kChunkFrames));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(packet.size()));
  // Seconds of audio per second of work.
  state.counters["realtime_x"] = benchmark::Counter(chunks * 0.1, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChunkConversion48kStereoFloat);

}  // namespace

BENCHMARK_MAIN();

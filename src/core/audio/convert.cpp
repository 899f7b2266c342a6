/*
 * Turns raw interleaved PCM bytes into mono 16-bit samples, floats and level figures. For native
 * formats, with_sample_type picks a reader type once per call, mean_of_frame uses it to fold a
 * frame's channels into one value, and average_into folds runs of frames into output samples.
 * to_mono_i16 drives that path and is the one function here that changes its input, by consuming
 * the queue. The pcm16 functions and measure_level work on samples that are already converted.
 */
#include "core/audio/convert.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace vantorell::audio {
namespace {

struct Float32Sample {
  static constexpr std::size_t size = 4;
  // Float samples are not rescaled, so values beyond 1.0 and NaN can come through; average_into
  // deals with both.
  static double read(const std::uint8_t* p) {
    const auto bits = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                      static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    return static_cast<double>(std::bit_cast<float>(bits));
  }
};

struct Int16Sample {
  static constexpr std::size_t size = 2;
  static double read(const std::uint8_t* p) {
    // The cast to a signed type restores the sign: bytes 00 80 give 0x8000, which is -32768 and
    // reads as -1.0.
    const auto raw = static_cast<std::uint16_t>(p[0] | p[1] << 8);
    return static_cast<double>(static_cast<std::int16_t>(raw)) * 0x1p-15;
  }
};

struct Int24Sample {
  static constexpr std::size_t size = 3;
  static double read(const std::uint8_t* p) {
    // Put the 24 bits at the top of a 32-bit word so that the arithmetic
    // shift back down carries the sign.
    const auto raw = static_cast<std::uint32_t>(p[0]) << 8 | static_cast<std::uint32_t>(p[1]) << 16 |
                     static_cast<std::uint32_t>(p[2]) << 24;
    // For example, bytes FF FF FF become 0xFFFFFF00, or -256, and the shift gives -1. Without it
    // the value would be 256 times too large.
    return static_cast<double>(static_cast<std::int32_t>(raw) >> 8) * 0x1p-23;
  }
};

struct Int32Sample {
  static constexpr std::size_t size = 4;
  static double read(const std::uint8_t* p) {
    const auto raw = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                     static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    return static_cast<double>(static_cast<std::int32_t>(raw)) * 0x1p-31;
  }
};

// Formats we cannot read (8-bit integers, 64-bit floats ...) count as silence.
struct SilentSample {
  static constexpr std::size_t size = 0;
  static double read(const std::uint8_t*) { return 0.0; }
};

template <class Sample>
double mean_of_frame(const std::uint8_t* frame, std::size_t frame_bytes, std::size_t channels,
                     std::size_t sample_size) {
  if (channels == 0) return 0.0;
  double sum = 0.0;
  // SilentSample also stands for a sample size of 0, so this branch keeps the division below from
  // dividing by zero.
  if constexpr (Sample::size != 0) {
    // A malformed format may claim more channels than the frame holds; the
    // samples that do not fit read as silence instead of past the frame.
    const std::size_t readable = std::min(channels, frame_bytes / sample_size);
    for (std::size_t ch = 0; ch < readable; ++ch) sum += Sample::read(frame + ch * sample_size);
  }
  // Divides by the claimed channel count, not the readable one: a 2-byte frame claiming two 16-bit
  // channels and holding 0.5 gives 0.25.
  return sum / static_cast<double>(channels);
}

template <class Sample>
void average_into(const std::vector<std::uint8_t>& frames, std::size_t frame_size,
                  std::size_t channels, std::size_t sample_size, std::size_t ratio,
                  std::vector<std::uint8_t>& out) {
  // The output size sets the work, so frames must hold at least samples * ratio * frame_size
  // bytes.
  const std::size_t samples = out.size() / 2;
  const std::uint8_t* frame = frames.data();
  for (std::size_t i = 0; i < samples; ++i) {
    double sum = 0.0;
    // The frame pointer runs on across output samples: with a ratio of 3, sample 0 averages frames
    // 0 to 2 and sample 1 frames 3 to 5.
    for (std::size_t r = 0; r < ratio; ++r, frame += frame_size) {
      sum += mean_of_frame<Sample>(frame, frame_size, channels, sample_size);
    }
    double mean = sum / static_cast<double>(ratio);
    std::int16_t value = 0;
    // NaN passes through clamp unchanged, and converting it to an integer is undefined, so one NaN
    // in the run makes this output sample 0.
    if (!std::isnan(mean)) {
      mean = std::clamp(mean, -1.0, 1.0);
      // Truncation toward zero is intended: -0.5 gives -16,383.
      value = static_cast<std::int16_t>(std::clamp(mean * 32767.0, -32768.0, 32767.0));
    }
    // Low byte first: -16,383 is 0xC001 and is stored as 01 C0.
    const auto bits = static_cast<std::uint16_t>(value);
    out[2 * i] = static_cast<std::uint8_t>(bits & 0xFF);
    out[2 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
  }
}

// Passes fn an empty reader object whose type carries the choice, so the format is tested once and
// not for each sample. Every branch must give fn the same return type.
template <class Fn>
decltype(auto) with_sample_type(std::size_t sample_size, bool is_float, Fn&& fn) {
  if (is_float) {
    if (sample_size == 4) return fn(Float32Sample{});
    return fn(SilentSample{});
  }
  switch (sample_size) {
    case 2: return fn(Int16Sample{});
    case 3: return fn(Int24Sample{});
    case 4: return fn(Int32Sample{});
    default: return fn(SilentSample{});
  }
}

}  // namespace

double frame_mean(std::span<const std::uint8_t> frame, std::size_t channels,
                  std::size_t sample_size, bool is_float) {
  return with_sample_type(sample_size, is_float, [&](auto sample) {
    return mean_of_frame<decltype(sample)>(frame.data(), frame.size(), channels, sample_size);
  });
}

std::vector<std::uint8_t> to_mono_i16(std::deque<std::uint8_t>& queue, std::size_t frame_count,
                                      std::size_t frame_size, std::size_t channels,
                                      std::size_t sample_size, bool is_float, std::size_t ratio) {
  if (ratio == 0) return {};
  // Rounds down: 1000 frames at a ratio of 3 give 333 samples from 999 frames, and the last frame
  // is not taken.
  const std::size_t samples = frame_count / ratio;
  // Taking the frames out in one piece is the same as filling them one by
  // one: once the queue runs dry every later byte is a zero.
  std::vector<std::uint8_t> frames(samples * ratio * frame_size, 0);
  // Counted in bytes, so a short queue is emptied even if it ends inside a frame; zeros complete
  // that frame.
  const std::size_t available = std::min(frames.size(), queue.size());
  const auto taken_end = queue.begin() + static_cast<std::ptrdiff_t>(available);
  std::copy(queue.begin(), taken_end, frames.begin());
  queue.erase(queue.begin(), taken_end);

  std::vector<std::uint8_t> out(2 * samples);
  with_sample_type(sample_size, is_float, [&](auto sample) {
    average_into<decltype(sample)>(frames, frame_size, channels, sample_size, ratio, out);
  });
  return out;
}

std::vector<float> pcm16_bytes_to_f32(std::span<const std::uint8_t> bytes) {
  std::vector<float> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto raw = static_cast<std::uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    // Dividing by a power of two is exact here: -32768 becomes -1.0, while 32767 stays just below
    // 1.0.
    out[i] = static_cast<float>(static_cast<std::int16_t>(raw)) * 0x1p-15F;
  }
  return out;
}

std::vector<std::int16_t> pcm16_bytes_to_i16(std::span<const std::uint8_t> bytes) {
  std::vector<std::int16_t> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8));
  }
  return out;
}

AudioLevel measure_level(std::span<const float> samples) {
  // Without this, the mean below would be 0 / 0, which is NaN.
  if (samples.empty()) return {};
  float sum_of_squares = 0.0F;
  float peak = 0.0F;
  for (const float s : samples) {
    sum_of_squares += s * s;
    peak = std::max(peak, std::abs(s));
  }
  // For samples 0.6 and -0.8 the squares sum to 1.0, so the RMS is about 0.707 and the peak 0.8.
  return {std::sqrt(sum_of_squares / static_cast<float>(samples.size())), peak};
}

}  // namespace vantorell::audio

// Sample conversion: native frames to linear values, the box average down to
// 16-bit mono, and 16-bit PCM read back.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <vector>

#include "core/audio/convert.hpp"

namespace vantorell::audio {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Shifting the bit pattern out low byte first gives little-endian samples whatever the host's byte
// order: 1.0F is 0x3F800000 and becomes 00 00 80 3F.
Bytes f32_bytes(std::initializer_list<float> values) {
  Bytes out;
  for (const float v : values) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  return out;
}

Bytes f64_bytes(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  return out;
}

// Joins each pair low byte first; the cast to int16_t restores the sign, so 00 80 reads as -32768.
// Testing i + 1 < size leaves out an odd last byte and also copes with empty input, where size - 1
// would wrap around.
std::vector<std::int16_t> samples_of(const Bytes& pcm) {
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
    out.push_back(static_cast<std::int16_t>(pcm[i] | pcm[i + 1] << 8));
  }
  return out;
}

struct FrameCase {
  const char* name;
  Bytes frame;
  std::size_t channels;
  // Bytes per sample of one channel, not the length of the frame; some rows make the two disagree
  // on purpose.
  std::size_t size;
  bool is_float;
  double expected;
};

TEST(AudioConvert, FrameMeanByFormat) {
  // Integers are divided by the magnitude of their minimum, so -1.0 is reached and +1.0 is not.
  // With three channels, 0x4000, 0x2000 and 0xC000 are 0.5, 0.25 and -0.5, with a mean of 0.25 /
  // 3. The divisor is the channel count asked for, even when the frame is short: 0.5 plus one
  // absent channel gives 0.25.
  const FrameCase cases[] = {
      {"float 0.5", f32_bytes({0.5F}), 1, 4, true, 0.5},
      {"float is not scaled", f32_bytes({1.5F}), 1, 4, true, 1.5},
      {"float stereo mean", f32_bytes({1.0F, -0.5F}), 2, 4, true, 0.25},
      {"64-bit float is silence", f64_bytes(1.0), 1, 8, true, 0.0},
      {"16-bit float is silence", {0xFF, 0x7F}, 1, 2, true, 0.0},
      {"i16 minimum", {0x00, 0x80}, 1, 2, false, -1.0},
      {"i16 maximum", {0xFF, 0x7F}, 1, 2, false, 32767.0 / 32768.0},
      {"i24 minimum", {0x00, 0x00, 0x80}, 1, 3, false, -1.0},
      {"i24 maximum", {0xFF, 0xFF, 0x7F}, 1, 3, false, 8388607.0 * 0x1p-23},
      {"i24 smallest step", {0x01, 0x00, 0x00}, 1, 3, false, 0x1p-23},
      {"i24 minus one", {0xFF, 0xFF, 0xFF}, 1, 3, false, -0x1p-23},
      {"i32 minimum", {0x00, 0x00, 0x00, 0x80}, 1, 4, false, -1.0},
      {"i32 half", {0x00, 0x00, 0x00, 0x40}, 1, 4, false, 0.5},
      {"i16 three channels", {0x00, 0x40, 0x00, 0x20, 0x00, 0xC0}, 3, 2, false, (0.5 + 0.25 - 0.5) / 3},
      {"8-bit is silence", {0xFF}, 1, 1, false, 0.0},
      {"64-bit integer is silence", {1, 2, 3, 4, 5, 6, 7, 0x40}, 1, 8, false, 0.0},
      {"no channels", {0xFF, 0x7F}, 0, 2, false, 0.0},
      {"channels beyond the frame read as silence", {0x00, 0x40}, 2, 2, false, 0.25},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(frame_mean(c.frame, c.channels, c.size, c.is_float), c.expected) << c.name;
  }
}

struct MonoCase {
  const char* name;
  Bytes queue;
  std::size_t frames, frame_size, channels, size;
  bool is_float;
  // Frames averaged into one output sample.
  std::size_t ratio;
  std::vector<std::int16_t> expected;
  // What must remain in the queue afterwards, since the conversion consumes the bytes it uses.
  std::size_t bytes_left;
};

TEST(AudioConvert, ToMonoI16ScalingClampingAndShortQueues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Output is the mean times 32767, cut toward zero: -0.5 gives -16383.5 and so -16383. At ratio 3
  // the frame means 0.1875, 0.625 and -0.125 average 0.22917, which gives 7509. In the short queue
  // the lone 0xFF is completed to 0x00FF, so 32767 and 255 average to 16510 after scaling, and the
  // two absent frames give 0.
  const MonoCase cases[] = {
      {"full scale", f32_bytes({1.0F, -1.0F}), 2, 4, 1, 4, true, 1, {32767, -32767}, 0},
      {"clamped", f32_bytes({1.5F, -3.0F}), 2, 4, 1, 4, true, 1, {32767, -32767}, 0},
      {"truncated toward zero", f32_bytes({0.99999F, -0.5F}), 2, 4, 1, 4, true, 1, {32766, -16383}, 0},
      {"NaN gives 0, infinity clamps", f32_bytes({nan, inf, -inf}), 3, 4, 1, 4, true, 1, {0, 32767, -32767}, 0},
      {"stereo float at ratio 3: mean of the frame means",
       f32_bytes({0.125F, 0.25F, 0.5F, 0.75F, -0.25F, 0.0F}), 3, 8, 2, 4, true, 3, {7509}, 0},
      {"8-bit frames are silence", {0xFF, 0x01, 0x80, 0x7F}, 4, 1, 1, 1, false, 2, {0, 0}, 0},
      {"64-bit float frames are silence", f64_bytes(0.5), 1, 8, 1, 8, true, 1, {0}, 0},
      {"missing bytes count as zeros", {0xFF, 0x7F, 0xFF}, 4, 2, 1, 2, false, 2, {16510, 0}, 0},
      {"leftover frame stays queued", {0x00, 0x40, 0x00, 0x40, 0x00, 0x20}, 3, 2, 1, 2, false, 2, {16383}, 2},
      {"ratio 0 takes nothing", {0x00, 0x40}, 1, 2, 1, 2, false, 0, {}, 2},
  };
  for (const auto& c : cases) {
    std::deque<std::uint8_t> queue(c.queue.begin(), c.queue.end());
    const Bytes out = to_mono_i16(queue, c.frames, c.frame_size, c.channels, c.size, c.is_float, c.ratio);
    EXPECT_EQ(samples_of(out), c.expected) << c.name;
    EXPECT_EQ(queue.size(), c.bytes_left) << c.name;
  }
}

TEST(AudioConvert, FramesNotAMultipleOfTheRatioStayForTheNextCall) {
  // 4,801 stereo float frames at ratio 3: 1,600 samples, one frame left.
  Bytes frames;
  // Only the last frame differs, so the bytes left over can be told apart from any earlier frame.
  for (int i = 0; i < 4801; ++i) {
    const Bytes frame = f32_bytes({i == 4800 ? 0.75F : 0.25F, 0.25F});
    frames.insert(frames.end(), frame.begin(), frame.end());
  }
  std::deque<std::uint8_t> queue(frames.begin(), frames.end());
  const Bytes out = to_mono_i16(queue, 4801, 8, 2, 4, true, 3);
  ASSERT_EQ(out.size(), 3200U);
  // 0.25 * 32767 is 8191.75, cut to 8191.
  EXPECT_EQ(samples_of(out)[0], 8191);
  ASSERT_EQ(queue.size(), 8U);
  EXPECT_EQ(Bytes(queue.begin(), queue.end()), f32_bytes({0.75F, 0.25F}));
}

// Reading back divides by 32768 while to_mono_i16 multiplies by 32767, so full scale returns as
// 0.99997 and not 1.0. An odd last byte is dropped by both readers.
TEST(AudioConvert, Pcm16BytesReadBack) {
  EXPECT_EQ(pcm16_bytes_to_f32(Bytes{0x00, 0x80}), std::vector<float>{-1.0F});
  EXPECT_EQ(pcm16_bytes_to_f32(Bytes{0xFF, 0x7F}), std::vector<float>{0.999969482421875F});
  EXPECT_EQ(pcm16_bytes_to_f32(Bytes{0x00, 0x40, 0x7F}), std::vector<float>{0.5F});
  EXPECT_TRUE(pcm16_bytes_to_f32(Bytes{}).empty());
  EXPECT_EQ(pcm16_bytes_to_i16(Bytes{0x00, 0x80, 0xFF, 0x7F, 0x01}),
            (std::vector<std::int16_t>{-32768, 32767}));
}

TEST(AudioConvert, LevelOfSamples) {
  // The squares add up to 0.25 * 3 + 1 = 1.75 over four samples. The peak is a magnitude, so it
  // comes from the negative sample.
  const std::vector<float> samples{0.5F, -0.5F, 0.5F, -1.0F};
  const AudioLevel level = measure_level(samples);
  EXPECT_FLOAT_EQ(level.rms, std::sqrt(1.75F / 4.0F));
  EXPECT_EQ(level.peak, 1.0F);
  // No samples must give zeros, not the NaN of 0 / 0.
  const AudioLevel none = measure_level({});
  EXPECT_EQ(none.rms, 0.0F);
  EXPECT_EQ(none.peak, 0.0F);

  // The sum of squares is kept in single precision, in sample order: over a
  // whole chunk that shows in the last digits (64-bit sums give 0.174090773).
  std::vector<float> chunk;
  // Each value is a whole number from -10000 to 9999 times a power of two, hence exact in a float.
  // Rounding therefore comes from the squares and their sum, and the exact comparison below fails
  // if the width or order of the summation changes.
  for (int i = 0; i < 1600; ++i) chunk.push_back(static_cast<float>(i * 37 % 20000 - 10000) * 0x1p-15F);
  EXPECT_EQ(measure_level(chunk).rms, 0.174090743F);
}

}  // namespace
}  // namespace vantorell::audio

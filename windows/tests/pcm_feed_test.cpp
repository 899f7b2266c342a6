// The speech output's queue: channel mapping, rate conversion that carries
// across buffers, silence past the end, and the device sample formats.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

#include "platform/windows/pcm_feed.hpp"

namespace vantorell::win {
namespace {

// Queues 16-bit samples with append, pulls them back as floats at the device's rate and channel
// count, and separately checks how floats become device bytes. The newest source frame is held
// until its successor arrives, because a value between two frames needs both; the expected counts
// therefore fall slightly short of what was appended. This helper drops pull's count, so it suits
// only tests that ask for frames known to be ready.
std::vector<float> pull_all(PcmFeed& feed, std::size_t frames, std::size_t channels) {
  std::vector<float> out(frames * channels);
  feed.pull(out);
  return out;
}

TEST(PcmFeed, MonoIsHeardOnEveryChannelAtUnityScale) {
  PcmFeed feed(24000, 1, 24000, 2);
  // Samples are divided by 32768: 16384 gives 0.5 and -32768 gives exactly -1.
  feed.append(std::vector<std::int16_t>{16384, -32768, 0, 100});
  std::vector<float> out(8, 9.0F);
  // The newest frame waits for its successor; three frames are ready.
  EXPECT_EQ(feed.pull(out), 3U);
  // The last pair is silence written over the 9.0 filler, not the waiting sample 100.
  const std::vector<float> expected{0.5F, 0.5F, -1.0F, -1.0F, 0.0F, 0.0F, 0.0F, 0.0F};
  EXPECT_EQ(out, expected);
}

TEST(PcmFeed, StereoToMonoDeviceAverages) {
  PcmFeed feed(48000, 2, 48000, 1);
  // Frames are left and right pairs: (16384, 0) averages to 0.25. The closing pair of zeros only
  // releases the second frame.
  feed.append(std::vector<std::int16_t>{16384, 0, -16384, -16384, 0, 0});
  const auto out = pull_all(feed, 2, 1);
  EXPECT_FLOAT_EQ(out[0], 0.25F);
  EXPECT_FLOAT_EQ(out[1], -0.5F);
}

TEST(PcmFeed, UpsamplingInterpolatesAndKeepsDuration) {
  PcmFeed feed(24000, 1, 48000, 1);
  std::vector<std::int16_t> ramp(2400);
  std::iota(ramp.begin(), ramp.end(), std::int16_t{0});
  feed.append(ramp);
  // 100 ms at 24 kHz is 100 ms at 48 kHz, less the frames still waiting
  // for a successor.
  EXPECT_NEAR(static_cast<double>(feed.queued_source_frames()), 2400.0, 2.0);
  std::vector<float> out(4800, -2.0F);
  const std::size_t got = feed.pull(out);
  EXPECT_NEAR(static_cast<double>(got), 4800.0, 3.0);
  // Output i lies at source position i / 2, and the ramp's value equals its position, so output 3
  // must be 1.5, halfway between samples 1 and 2.
  for (std::size_t i = 0; i + 1 < got; ++i) {
    ASSERT_NEAR(out[i] * 32768.0F, static_cast<float>(i) / 2.0F, 1e-2F) << i;
  }
}

TEST(PcmFeed, BuffersJoinAsIfAppendedAtOnce) {
  std::vector<std::int16_t> tone(2205);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = static_cast<std::int16_t>(10000.0 * std::sin(static_cast<double>(i) * 0.07));
  }
  PcmFeed whole(22050, 1, 48000, 2);
  whole.append(tone);
  PcmFeed parts(22050, 1, 48000, 2);
  // 2205 is five times 441, so no slice runs past the end. Each slice lasts 960 output frames;
  // output 959 lies at source position 440.54, between the last frame of one slice and the first
  // of the next, so it is right only if the feed carries that frame over.
  for (std::size_t at = 0; at < tone.size(); at += 441) {
    parts.append(std::span<const std::int16_t>(tone).subspan(at, 441));
  }
  std::vector<float> a(2 * 4800), b(2 * 4800);
  EXPECT_EQ(whole.pull(a), parts.pull(b));
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-6F) << i;
}

TEST(PcmFeed, ClearDropsQueuedSoundAndLaterBuffersPlay) {
  PcmFeed feed(24000, 1, 24000, 1);
  feed.append(std::vector<std::int16_t>(1000, 8000));
  feed.clear();
  // The frame waiting for a successor is dropped too.
  EXPECT_EQ(feed.queued_source_frames(), 0U);
  std::vector<float> out(10, 1.0F);
  EXPECT_EQ(feed.pull(out), 0U);
  EXPECT_EQ(out, std::vector<float>(10, 0.0F));
  feed.append(std::vector<std::int16_t>{8192, 8192, 8192});
  // Two of the three new frames are ready. The first is exactly 8192 / 32768, with nothing blended
  // in from the cleared 8000s.
  EXPECT_EQ(feed.pull(out), 2U);
  EXPECT_FLOAT_EQ(out[0], 0.25F);
}

TEST(DeviceSamples, WritesEachContainerLittleEndian) {
  // The 2.0 is out of range and must clamp to the largest value instead of wrapping round.
  const std::vector<float> samples{1.0F, -1.0F, 0.5F, 2.0F};
  {
    std::vector<std::uint8_t> out(8);
    write_device_samples(samples, {48000, 1, 16, 2, false}, out.data());
    // Low byte first: 1.0 is 0x7FFF, -1.0 is 0x8000, 0.5 is 0x4000, and 2.0 clamps to 0x7FFF.
    const std::vector<std::uint8_t> expected{0xFF, 0x7F, 0x00, 0x80, 0x00, 0x40, 0xFF, 0x7F};
    EXPECT_EQ(out, expected);
  }
  {
    std::vector<std::uint8_t> out(12);
    write_device_samples(samples, {48000, 1, 24, 3, false}, out.data());
    const std::vector<std::uint8_t> expected{0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80,
                                             0x00, 0x00, 0x40, 0xFF, 0xFF, 0x7F};
    EXPECT_EQ(out, expected);
  }
  {
    std::vector<std::uint8_t> out(16);
    write_device_samples(samples, {48000, 1, 32, 4, false}, out.data());
    std::int32_t first = 0;
    // Byte 8 starts the third sample, 0.5, which scales to half of 2^31.
    std::memcpy(&first, out.data() + 8, 4);
    EXPECT_EQ(first, 1 << 30);
  }
  {
    std::vector<std::uint8_t> out(16);
    write_device_samples(samples, {48000, 1, 32, 4, true}, out.data());
    float third = 0;
    std::memcpy(&third, out.data() + 8, 4);
    EXPECT_EQ(third, 0.5F);
  }
  {
    // 64-bit floats are not a format this output writes: silence.
    std::vector<std::uint8_t> out(32, 0xAA);
    // The 0xAA filler shows that the zeros are really written, not left over.
    write_device_samples(samples, {48000, 1, 64, 8, true}, out.data());
    EXPECT_EQ(out, std::vector<std::uint8_t>(32, 0));
  }
}

}  // namespace
}  // namespace vantorell::win

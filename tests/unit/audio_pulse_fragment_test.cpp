// What a record stream's fragment adds to the capture queue: its bytes, or
// for a hole in the stream silence of the hole's length.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "platform/pulse/pulse_fragment.hpp"

namespace vantorell::pulse {
namespace {

TEST(AudioPulseFragment, AHoleIsSilenceOfItsLength) {
  std::deque<std::uint8_t> queue{7};
  const std::vector<std::uint8_t> audio{1, 2, 3, 4};
  append_fragment(queue, audio.data(), audio.size());
  append_fragment(queue, nullptr, 6);
  append_fragment(queue, audio.data(), 2);
  EXPECT_EQ(queue, (std::deque<std::uint8_t>{7, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 1, 2}));
}

}  // namespace
}  // namespace vantorell::pulse

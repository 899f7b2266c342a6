#pragma once
// Sample conversion shared by the capture threads, the recorder and the level
// probe. Pure functions: no state, no locks, no input or output.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace vantorell::audio {

// One native frame (interleaved, little-endian, `sample_size` bytes per
// sample) as one linear value: the mean of its channels, full scale 1.0.
// Unsupported sample sizes read as 0; so do samples the frame is too short to
// hold. No channels gives 0.
double frame_mean(std::span<const std::uint8_t> frame, std::size_t channels,
                  std::size_t sample_size, bool is_float);

// Takes `frame_count / ratio * ratio` frames from the front of `queue` and
// box-averages each run of `ratio` frames into one signed 16-bit
// little-endian mono sample. Frames the queue cannot fill read as zeros.
// Leftover frames stay queued for the next call. A ratio of 0 takes nothing
// and gives nothing.
std::vector<std::uint8_t> to_mono_i16(std::deque<std::uint8_t>& queue, std::size_t frame_count,
                                      std::size_t frame_size, std::size_t channels,
                                      std::size_t sample_size, bool is_float, std::size_t ratio);

// Signed 16-bit little-endian pairs as floats divided by 32,768. A last odd
// byte is ignored.
std::vector<float> pcm16_bytes_to_f32(std::span<const std::uint8_t> bytes);

// Signed 16-bit little-endian pairs. A last odd byte is ignored.
std::vector<std::int16_t> pcm16_bytes_to_i16(std::span<const std::uint8_t> bytes);

// The level of one chunk: linear, full scale 1.
struct AudioLevel {
  float rms = 0.0F;
  float peak = 0.0F;
};

// RMS summed in sample order in single precision, and the largest absolute
// sample; both 0 for no samples.
AudioLevel measure_level(std::span<const float> samples);

}  // namespace vantorell::audio

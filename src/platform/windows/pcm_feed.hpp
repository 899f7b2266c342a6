#pragma once
// The queue behind the speech output: PCM16 buffers of one rate and channel
// count go in, frames of the device's rate and channel count come out,
// silence when nothing is queued. No Windows types: the conversion is plain
// arithmetic and is tested as such.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "core/audio/endpoints.hpp"

namespace vantorell::win {

class PcmFeed {
 public:
  PcmFeed(std::uint32_t source_rate, std::uint16_t source_channels, std::uint32_t device_rate,
          std::uint16_t device_channels);

  // Converts and queues one buffer of interleaved samples behind the ones
  // already queued. Rates are bridged by linear interpolation that carries
  // on across buffers, so consecutive buffers join without a click.
  void append(std::span<const std::int16_t> samples);
  // Fills `out` (frames × device channels floats in [-1, 1]) from the
  // front of the queue, silence past its end. The frames of real sound.
  std::size_t pull(std::span<float> out);
  // Drops everything queued and the interpolation state.
  void clear();
  // Queued frames, counted at the source rate.
  std::size_t queued_source_frames() const;

 private:
  void map_channels(const std::int16_t* frame, float* out) const;

  std::uint32_t source_rate_;
  std::uint16_t source_channels_;
  std::uint32_t device_rate_;
  std::uint16_t device_channels_;
  double step_;  // source frames per device frame
  // Source frames not yet fully used, already mapped to device channels,
  // and the position of the next output frame among them.
  std::vector<float> pending_;
  double position_ = 0.0;
  std::deque<float> ready_;  // device frames, interleaved
};

// Writes `samples` (floats in [-1, 1]) in the device's sample format:
// 32-bit float, or signed integers of 16, 24 or 32 bits in their container.
// Bytes for an unsupported format are written as silence.
void write_device_samples(std::span<const float> samples, const audio::MixFormat& format,
                          std::uint8_t* out);

}  // namespace vantorell::win

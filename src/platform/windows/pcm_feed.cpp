/*
 * Turns queued PCM16 into device-ready floats in two stages. append() maps each source frame to
 * the device's channels in pending_, then interpolates between neighbouring frames there into
 * ready_, from which pull() takes whole frames. position_ is an index into pending_, so the two
 * must be trimmed or reset together. Nothing here locks, so calls on one object must not overlap.
 * write_device_samples() keeps no state and only encodes floats as the endpoint's bytes.
 */
#include "platform/windows/pcm_feed.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vantorell::win {

// Zero arguments become 1, which keeps the later divisions by rates and channel counts defined. A
// 24000 Hz source on a 48000 Hz device gives a step_ of 0.5.
PcmFeed::PcmFeed(std::uint32_t source_rate, std::uint16_t source_channels,
                 std::uint32_t device_rate, std::uint16_t device_channels)
    : source_rate_(source_rate == 0 ? 1 : source_rate),
      source_channels_(source_channels == 0 ? 1 : source_channels),
      device_rate_(device_rate == 0 ? 1 : device_rate),
      device_channels_(device_channels == 0 ? 1 : device_channels),
      step_(static_cast<double>(source_rate_) / static_cast<double>(device_rate_)) {}

void PcmFeed::map_channels(const std::int16_t* frame, float* out) const {
  // Maps -32768 to exactly -1.0 and 32767 to just under 1.0.
  constexpr float kScale = 1.0F / 32768.0F;
  if (device_channels_ == 1) {
    float sum = 0.0F;
    for (std::uint16_t c = 0; c < source_channels_; ++c) sum += static_cast<float>(frame[c]) * kScale;
    // The average, unlike a plain sum, cannot leave [-1, 1].
    out[0] = sum / static_cast<float>(source_channels_);
    return;
  }
  for (std::uint16_t c = 0; c < device_channels_; ++c) {
    // A mono source is heard on every speaker; otherwise channels map one to
    // one and extra speakers stay silent.
    if (source_channels_ == 1) {
      out[c] = static_cast<float>(frame[0]) * kScale;
    } else {
      out[c] = c < source_channels_ ? static_cast<float>(frame[c]) * kScale : 0.0F;
    }
  }
}

void PcmFeed::append(std::span<const std::int16_t> samples) {
  const std::size_t frames = samples.size() / source_channels_;
  const std::size_t width = device_channels_;
  for (std::size_t f = 0; f < frames; ++f) {
    const std::size_t at = pending_.size();
    pending_.resize(at + width);
    map_channels(samples.data() + f * source_channels_, pending_.data() + at);
  }
  // Interpolate every output frame whose two neighbours are known.
  const std::size_t have = pending_.size() / width;
  // With step 0.5 and two frames pending, positions 0 and 0.5 are written and the loop stops at
  // 1.0, whose right-hand neighbour has not arrived yet.
  while (have >= 1 && position_ + 1.0 < static_cast<double>(have)) {
    const auto index = static_cast<std::size_t>(position_);
    const auto fraction = static_cast<float>(position_ - static_cast<double>(index));
    const float* a = pending_.data() + index * width;
    const float* b = a + width;
    for (std::size_t c = 0; c < width; ++c) ready_.push_back(a[c] + (b[c] - a[c]) * fraction);
    position_ += step_;
  }
  // Keep the frames the next output frame still needs.
  const auto used = std::min(static_cast<std::size_t>(position_), have > 0 ? have - 1 : 0);
  // The last frame stays as the left neighbour for the next buffer. When downsampling, position_
  // may already lie past the end: with step 3 and two frames it reaches 3, one frame is dropped,
  // and the remaining 2 skips ahead in the next buffer.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used * width));
  position_ -= static_cast<double>(used);
}

std::size_t PcmFeed::pull(std::span<float> out) {
  const std::size_t available = std::min(out.size(), ready_.size());
  // Only whole frames leave the queue, so channels cannot shift: room for 5 floats at 2 channels
  // copies 4 and zeroes the fifth.
  const std::size_t whole = available - available % device_channels_;
  std::copy_n(ready_.begin(), whole, out.begin());
  ready_.erase(ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(whole));
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(whole), out.end(), 0.0F);
  return whole / device_channels_;
}

void PcmFeed::clear() {
  ready_.clear();
  pending_.clear();
  position_ = 0.0;
}

std::size_t PcmFeed::queued_source_frames() const {
  const double device_frames = static_cast<double>(ready_.size() / device_channels_);
  // 480 ready frames at step 0.5 count as 240. The frame held back for interpolation counts too,
  // so pulling alone does not bring the result to 0.
  return static_cast<std::size_t>(std::llround(device_frames * step_)) +
         pending_.size() / device_channels_;
}

namespace {

template <typename T>
void put_little_endian(T value, std::uint8_t* out, std::size_t bytes) {
  // Widening through a signed type keeps the sign bits: -2 in two bytes is written as FE FF.
  auto bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

std::int64_t to_integer(float sample, int bits) {
  const double full = std::ldexp(1.0, bits - 1);
  const double scaled = std::nearbyint(static_cast<double>(std::clamp(sample, -1.0F, 1.0F)) * full);
  // At 16 bits, 1.0 scales to 32768 and is clamped to 32767, while -1.0 gives -32768. A double
  // holds the 32-bit limit exactly, which a float could not.
  return static_cast<std::int64_t>(std::clamp(scaled, -full, full - 1.0));
}

}  // namespace

void write_device_samples(std::span<const float> samples, const audio::MixFormat& format,
                          std::uint8_t* out) {
  const std::size_t size = format.bits_per_sample / 8U;
  if (format.is_float && size == 4) {
    std::memcpy(out, samples.data(), samples.size() * sizeof(float));
    return;
  }
  if (format.is_float || (size != 2 && size != 3 && size != 4)) {
    std::memset(out, 0, samples.size() * size);
    return;
  }
  const int bits = static_cast<int>(size * 8);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    put_little_endian(to_integer(samples[i], bits), out + i * size, size);
  }
}

}  // namespace vantorell::win

// A binary message of the coaching service is speech: signed 16-bit
// little-endian samples, any length, a last odd byte ignored. The service is
// an outside party, so every byte string must turn into samples without a
// fault, and the samples must be exactly the byte pairs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/audio/convert.hpp"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> frame(data, size);
  const auto samples = vantorell::audio::pcm16_bytes_to_i16(frame);
  const auto floats = vantorell::audio::pcm16_bytes_to_f32(frame);
  require(samples.size() == size / 2);
  require(floats.size() == size / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto pair = static_cast<std::uint16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    require(static_cast<std::uint16_t>(samples[i]) == pair);
    require(floats[i] >= -1.0F && floats[i] < 1.0F);
    require(floats[i] == static_cast<float>(samples[i]) / 32768.0F);
  }
  return 0;
}

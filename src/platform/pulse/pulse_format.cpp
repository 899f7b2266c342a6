/*
 * Picks the sample layout an endpoint is recorded in, then fills both the record stream's spec and
 * the capture code's mix format from that one choice, so the two agree on sample size and type.
 */
#include "platform/pulse/pulse_format.hpp"

namespace vantorell::pulse {

namespace {

struct SampleLayout {
  pa_sample_format_t stream_format;
  std::uint16_t bits;
  bool is_float;
};

constexpr SampleLayout kS16{PA_SAMPLE_S16LE, 16, false};
constexpr SampleLayout kFloat32{PA_SAMPLE_FLOAT32LE, 32, true};

SampleLayout layout_for(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
    case PA_SAMPLE_U8:
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW:
      return kS16;
    case PA_SAMPLE_S24LE:
      return {PA_SAMPLE_S24LE, 24, false};
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S32LE:
      return {PA_SAMPLE_S32LE, 32, false};
    // An invalid format would land here too, but open_found turns those away first.
    default:
      // float32le itself, and the big-endian 24- and 32-bit formats.
      return kFloat32;
  }
}

}  // namespace

CaptureFormat capture_format_for(const pa_sample_spec& endpoint_spec) {
  const SampleLayout layout = layout_for(endpoint_spec.format);
  CaptureFormat result;
  result.stream_spec = endpoint_spec;
  result.stream_spec.format = layout.stream_format;
  result.mix.sample_rate = endpoint_spec.rate;
  result.mix.channels = endpoint_spec.channels;
  result.mix.bits_per_sample = layout.bits;
  // Bytes per frame: six channels of s24le give 6 * (24 / 8) = 18. The channel count is 8-bit, so
  // the product fits 16 bits.
  result.mix.block_align =
      static_cast<std::uint16_t>(endpoint_spec.channels * (layout.bits / 8));
  result.mix.is_float = layout.is_float;
  return result;
}

}  // namespace vantorell::pulse

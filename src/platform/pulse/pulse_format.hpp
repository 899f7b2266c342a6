#pragma once
// How an endpoint's own sample spec becomes the mix format the capture code
// reads, and which spec the record stream asks for to deliver exactly that.
#include <pulse/sample.h>

#include "core/audio/endpoints.hpp"

namespace vantorell::pulse {

struct CaptureFormat {
  audio::MixFormat mix;
  pa_sample_spec stream_spec{};  // what the record stream is opened with
};

// s16le, s24le, s32le and float32le are recorded as they are. s24-32le keeps
// its 24 bits in the low three bytes of each word, which read as a 32-bit
// integer would sit 48 dB low, so it is recorded as s32le (a lossless
// conversion by the server) and described as 32-bit integers. Every other
// format (u8, A-law, mu-law, big-endian) is recorded as u8 and described as
// 8-bit integers, which the conversion reads as silence.
CaptureFormat capture_format_for(const pa_sample_spec& endpoint_spec);

}  // namespace vantorell::pulse

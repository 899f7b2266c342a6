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

// The capture code reads little-endian signed integers of 16, 24 or 32 bits
// and little-endian 32-bit floats. s16le, s24le, s32le and float32le are
// recorded as they are. s24-32le keeps its 24 bits in the low three bytes of
// each word, which read as a 32-bit integer would sit 48 dB low, so it is
// recorded as s32le (a lossless conversion by the server). Every other
// format is converted by the server into one the capture code reads, at the
// endpoint's rate and channels: the 8-bit ones (u8, A-law, mu-law) and s16be
// into s16le, which holds all they carry; the wider big-endian ones into
// float32le, which loses nothing of 24 bits.
CaptureFormat capture_format_for(const pa_sample_spec& endpoint_spec);

}  // namespace vantorell::pulse

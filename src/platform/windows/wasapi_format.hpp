#pragma once
// Reading an endpoint's mix format: every format is looked at as the
// extensible format it stands for.
#include <windows.h>
#include <mmreg.h>

#include <string>

#include "core/audio/endpoints.hpp"
#include "core/result.hpp"

namespace vantorell::win {

// The extensible form of a mix format. An extensible format (with the full
// 22 extra bytes) is taken unchanged; plain PCM and IEEE float formats are
// widened: the container size comes from the block alignment, the format's
// own bit count becomes the valid bits, and the channel mask names the
// lowest channels (none past 18 channels). Anything else is an error.
Result<WAVEFORMATEXTENSIBLE> to_extensible(const WAVEFORMATEX& format);

// What the capture core needs of an extensible format: floating point
// exactly for the IEEE float sub-format, container size in bits.
audio::MixFormat to_mix_format(const WAVEFORMATEXTENSIBLE& format);

// The display text of a Core Audio error. The system has no message for the
// audio client's own codes, so those that mean the device went away (pulled
// out, disabled, the audio service stopped) are said plainly; any other
// code gets the system's text.
std::string audio_error_text(HRESULT result);

}  // namespace vantorell::win

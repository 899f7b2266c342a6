/*
 * Brings whatever format an endpoint reports into one shape, so that the rest of the audio code
 * reads a single structure. to_extensible() checks the raw format and widens it where needed, and
 * to_mix_format() then copies out the fields the audio core works with. audio_error_text() stands
 * apart and words a failed call for display. Nothing here keeps state.
 */
#include "platform/windows/wasapi_format.hpp"

#include <audioclient.h>
#include <ks.h>
#include <ksmedia.h>

#include <cstring>
#include <string>

#include "platform/windows/win_text.hpp"

namespace vantorell::win {
namespace {

constexpr WORD kExtensibleExtraBytes = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
// Speaker positions are defined for 18 channels; more get no mask at all.
constexpr WORD kMaskedChannelLimit = 19;

DWORD lowest_channels_mask(WORD channels) {
  // The limit also keeps the shift inside the 32 bits of an unsigned long. Two channels give (1 <<
  // 2) - 1 = 3, the two lowest positions.
  if (channels >= kMaskedChannelLimit) return 0;
  return static_cast<DWORD>((1UL << channels) - 1UL);
}

}  // namespace

Result<WAVEFORMATEXTENSIBLE> to_extensible(const WAVEFORMATEX& format) {
  WAVEFORMATEXTENSIBLE out{};
  if (format.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
    if (format.cbSize != kExtensibleExtraBytes) {
      return make_error("extensible format with " + std::to_string(format.cbSize) +
                        " extra bytes");
    }
    // Reads beyond the WAVEFORMATEX that the reference names; the cbSize check above is what makes
    // the longer copy valid.
    std::memcpy(&out, &format, sizeof out);
    return out;
  }
  if (format.wFormatTag != WAVE_FORMAT_PCM && format.wFormatTag != WAVE_FORMAT_IEEE_FLOAT) {
    return make_error("unsupported format tag " + std::to_string(format.wFormatTag));
  }
  if (format.nChannels == 0) return make_error("format has no channels");
  out.Format = format;
  out.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  out.Format.cbSize = kExtensibleExtraBytes;
  // Block alignment counts the bytes of one frame over all channels, so 24-bit stereo in 32-bit
  // containers has 8 bytes and gives 8 * 8 / 2 = 32. The valid bits below must come from the
  // untouched input, since this overwrites the copy.
  out.Format.wBitsPerSample =
      static_cast<WORD>(static_cast<unsigned>(format.nBlockAlign) * 8U / format.nChannels);
  out.Samples.wValidBitsPerSample = format.wBitsPerSample;
  out.dwChannelMask = lowest_channels_mask(format.nChannels);
  out.SubFormat = format.wFormatTag == WAVE_FORMAT_IEEE_FLOAT ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT
                                                              : KSDATAFORMAT_SUBTYPE_PCM;
  return out;
}

std::string audio_error_text(HRESULT result) {
  switch (result) {
    case AUDCLNT_E_DEVICE_INVALIDATED:
      return "the audio device was removed or disabled (AUDCLNT_E_DEVICE_INVALIDATED)";
    case AUDCLNT_E_SERVICE_NOT_RUNNING:
      return "the Windows audio service is not running (AUDCLNT_E_SERVICE_NOT_RUNNING)";
    case AUDCLNT_E_RESOURCES_INVALIDATED:
      return "the audio device's resources were lost (AUDCLNT_E_RESOURCES_INVALIDATED)";
    default:
      return hresult_text(result);
  }
}

audio::MixFormat to_mix_format(const WAVEFORMATEXTENSIBLE& format) {
  audio::MixFormat out;
  out.sample_rate = format.Format.nSamplesPerSec;
  out.channels = format.Format.nChannels;
  out.bits_per_sample = format.Format.wBitsPerSample;
  out.block_align = format.Format.nBlockAlign;
  out.is_float = IsEqualGUID(format.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) != 0;
  return out;
}

}  // namespace vantorell::win

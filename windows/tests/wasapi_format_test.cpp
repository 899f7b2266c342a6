// The mix format rules: which formats are taken, and how plain formats widen.
#include <gtest/gtest.h>

#include <windows.h>
#include <ks.h>
#include <ksmedia.h>
#include <mmreg.h>
#include <audioclient.h>

#include <string>

#include "platform/windows/wasapi_format.hpp"

namespace vantorell::win {
namespace {

WAVEFORMATEX plain(WORD tag, WORD channels, DWORD rate, WORD bits, WORD block_align) {
  WAVEFORMATEX format{};
  format.wFormatTag = tag;
  format.nChannels = channels;
  format.nSamplesPerSec = rate;
  format.wBitsPerSample = bits;
  format.nBlockAlign = block_align;
  format.nAvgBytesPerSec = rate * block_align;
  return format;
}

struct PlainCase {
  const char* what;
  WAVEFORMATEX format;
  WORD container_bits;
  WORD valid_bits;
  DWORD mask;
  bool is_float;
};

TEST(MixFormat, PlainFormatsWidenToTheirExtensibleForm) {
  const PlainCase cases[] = {
      {"pcm16 stereo", plain(WAVE_FORMAT_PCM, 2, 48000, 16, 4), 16, 16, 0x3, false},
      {"float mono", plain(WAVE_FORMAT_IEEE_FLOAT, 1, 44100, 32, 4), 32, 32, 0x1, true},
      // 24 valid bits in 4-byte containers: the container size comes from the
      // block alignment.
      {"pcm24 in 32", plain(WAVE_FORMAT_PCM, 2, 96000, 24, 8), 32, 24, 0x3, false},
      {"18 channels", plain(WAVE_FORMAT_PCM, 18, 48000, 16, 36), 16, 16, 0x3FFFF, false},
      {"19 channels", plain(WAVE_FORMAT_PCM, 19, 48000, 16, 38), 16, 16, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto widened = to_extensible(c.format);
    ASSERT_TRUE(widened);
    const WAVEFORMATEXTENSIBLE& ext = widened.value();
    EXPECT_EQ(ext.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(ext.Format.cbSize, 22);
    EXPECT_EQ(ext.Format.wBitsPerSample, c.container_bits);
    EXPECT_EQ(ext.Samples.wValidBitsPerSample, c.valid_bits);
    EXPECT_EQ(ext.dwChannelMask, c.mask);
    EXPECT_EQ(ext.Format.nSamplesPerSec, c.format.nSamplesPerSec);
    EXPECT_EQ(ext.Format.nBlockAlign, c.format.nBlockAlign);
    const audio::MixFormat mix = to_mix_format(ext);
    EXPECT_EQ(mix.is_float, c.is_float);
    EXPECT_EQ(mix.bits_per_sample, c.container_bits);
    EXPECT_EQ(mix.channels, c.format.nChannels);
    EXPECT_EQ(mix.block_align, c.format.nBlockAlign);
  }
}

TEST(MixFormat, ExtensibleFormatIsTakenUnchanged) {
  WAVEFORMATEXTENSIBLE ext{};
  ext.Format = plain(WAVE_FORMAT_EXTENSIBLE, 6, 48000, 32, 24);
  ext.Format.cbSize = 22;
  ext.Samples.wValidBitsPerSample = 32;
  ext.dwChannelMask = KSAUDIO_SPEAKER_5POINT1;
  ext.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  auto taken = to_extensible(ext.Format);
  ASSERT_TRUE(taken);
  EXPECT_EQ(std::memcmp(&taken.value(), &ext, sizeof ext), 0);
  EXPECT_TRUE(to_mix_format(taken.value()).is_float);

  // Integer samples for every other sub-format.
  ext.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  EXPECT_FALSE(to_mix_format(to_extensible(ext.Format).value()).is_float);
}

TEST(MixFormat, OtherFormatsAreErrors) {
  WAVEFORMATEX short_extensible = plain(WAVE_FORMAT_EXTENSIBLE, 2, 48000, 16, 4);
  short_extensible.cbSize = 0;
  const WAVEFORMATEX cases[] = {
      short_extensible,
      plain(WAVE_FORMAT_ADPCM, 2, 48000, 4, 2048),
      plain(WAVE_FORMAT_PCM, 0, 48000, 16, 4),  // no channels: no container size
  };
  for (const auto& format : cases) {
    auto result = to_extensible(format);
    ASSERT_FALSE(result) << format.wFormatTag;
    EXPECT_FALSE(result.error().text.empty());
  }
}

// A device pulled out mid-session is named as such in the capture's read
// error and the speech output's end, not as a bare code.
TEST(AudioErrors, ALostDeviceIsSaidPlainly) {
  EXPECT_EQ(audio_error_text(AUDCLNT_E_DEVICE_INVALIDATED),
            "the audio device was removed or disabled (AUDCLNT_E_DEVICE_INVALIDATED)");
  // Other codes keep the system's text with the code.
  EXPECT_NE(audio_error_text(E_OUTOFMEMORY).find("(0x8007000E)"), std::string::npos);
}

}  // namespace
}  // namespace vantorell::win

#pragma once
// The stereo session recording: microphone left, system audio right, 16 kHz
// signed 16-bit, in a WAV file under the temporary folder.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>

#include "core/result.hpp"

namespace vantorell::audio {

enum class RecorderSide { Left, Right };

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Shared by the recording capture threads; the last share closes the file,
// discarding samples still waiting for their partner.
struct StereoRecorder {
  explicit StereoRecorder(FilePtr open_file) : file(std::move(open_file)) {}

  std::mutex mutex;
  std::deque<std::int16_t> left;   // microphone samples not yet written
  std::deque<std::int16_t> right;  // system-audio samples not yet written
  FilePtr file;                    // positioned at the end of the data
};
using StereoRecorderPtr = std::shared_ptr<StereoRecorder>;

// How far one side may run ahead of the other (2 s at 16 kHz) before its
// oldest samples are written against silence. Without a bound a side whose
// thread ended would make the other side's queue grow for the whole session
// and lose it all at the end.
inline constexpr std::size_t kMaxWaitingSamples = 32000;

inline constexpr std::size_t kWavHeaderSize = 44;

struct SessionWav {
  StereoRecorderPtr recorder;
  std::filesystem::path path;
};

// Creates <temp>/vantorell/session-<unix seconds>.wav with a header of zero
// sizes. An existing file is never replaced: a name already taken gets
// "-2", "-3" ... before ".wav".
Result<SessionWav> create_session_wav();
Result<SessionWav> create_session_wav_in(const std::filesystem::path& folder,
                                         std::int64_t unix_seconds);

// Writes the 44 header bytes at offset 0, field by field; the samples after
// them are left alone. The RIFF size saturates rather than wrap.
Status write_wav_header(std::FILE* file, std::uint32_t data_size);

// The data size field for a file of this length: length - 44, 0 below 44,
// and at most 0xFFFFFFFF.
std::uint32_t wav_data_size(std::uintmax_t file_length);

// Queues one chunk on its side and writes every frame that now has both
// samples. Call with the recorder's mutex held. Write errors are ignored.
void push_stereo_samples(StereoRecorder& recorder, RecorderSide side,
                         std::span<const std::uint8_t> chunk);

}  // namespace vantorell::audio

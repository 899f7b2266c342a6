#pragma once
// The stereo session recording: microphone left, system audio right, 16 kHz
// signed 16-bit, in a WAV file in a folder only the user can reach.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/log.hpp"
#include "core/result.hpp"

namespace vantorell::audio {

enum class RecorderSide { Left, Right };

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Writes all of `bytes` at the file's position, retrying interrupted writes;
// on failure the error's display text ("No space left on device").
Status write_all(std::FILE* file, std::span<const std::uint8_t> bytes);
using FrameWriter = std::function<Status(std::FILE*, std::span<const std::uint8_t>)>;

// How a recording went, for the line that reports it saved.
struct RecordingTally {
  std::uint64_t frames_made = 0;           // every frame the two sides made, kept or not
  std::optional<std::string> write_error;  // the first failed write, when one failed
};

// How far one side may run ahead of the other (2 s at 16 kHz) before its
// oldest samples are written against silence. Without a bound a side whose
// thread ended would make the other side's queue grow for the whole session
// and lose it all at the end.
inline constexpr std::size_t kMaxWaitingSamples = 32000;

inline constexpr std::size_t kWavHeaderSize = 44;
inline constexpr std::size_t kWavFrameSize = 4;
inline constexpr std::uint32_t kWavFrameRate = 16000;

// Shared by the recording capture threads, each pushing its own side; the
// last share writes the samples still waiting for their partner against
// silence (the end of a session whose microphone was lost is the system
// audio of its last two seconds) and closes the file. Every member function takes the recorder's own lock, so the
// writes of the two threads never interleave.
class StereoRecorder {
 public:
  // `file`, unbuffered, is positioned at the end of the data; `writer`
  // writes a run of frames to it.
  // The write failure's line goes through `logger`.
  explicit StereoRecorder(FilePtr file, FrameWriter writer = write_all, log::LoggerPtr logger = nullptr);
  ~StereoRecorder();
  StereoRecorder(const StereoRecorder&) = delete;
  StereoRecorder& operator=(const StereoRecorder&) = delete;

  // Queues one chunk on its side and writes every frame that now has both
  // samples. A failed write loses the frames it did not complete and the
  // recording goes on with the next chunk: the file is moved back to the end
  // of its last whole frame, so a later write never lands half a frame off
  // and the two sides stay paired. A run of failures is reported through the
  // logger once, and again when writing resumes.
  void push_stereo_samples(RecorderSide side, std::span<const std::uint8_t> chunk);

  // Writes what waits for a partner against silence and closes the file;
  // for the one that ends the recording, after the capture threads let go.
  RecordingTally close();

  // Samples of one side still waiting for their partner.
  std::size_t waiting(RecorderSide side) const;
  RecordingTally tally() const;

 private:
  void write_frames(std::span<const std::uint8_t> frames);
  void back_to_last_whole_frame(long start);
  void note_write_failure(const std::string& text);
  void note_write_success();
  void write_waiting_against_silence();

  mutable std::mutex mutex_;
  std::deque<std::int16_t> left_;   // microphone samples not yet written
  std::deque<std::int16_t> right_;  // system-audio samples not yet written
  FilePtr file_;
  FrameWriter writer_;
  RecordingTally tally_;
  log::LoggerPtr logger_;
  std::uint64_t failed_in_run_ = 0;  // consecutive failed writes so far
};
using StereoRecorderPtr = std::shared_ptr<StereoRecorder>;

struct SessionWav {
  StereoRecorderPtr recorder;
  std::filesystem::path path;
};

// Creates session-<unix seconds>.wav, 0600, with a header of zero sizes in
// the user's private recordings folder (os::private_temp_dir("vantorell"),
// made private by os::make_private_dir, which refuses a link or another
// user's folder there). When that folder cannot be had (another user took
// its name first), the recording goes to kept_recordings_dir() instead. An
// existing file is never replaced: a name already taken gets "-2", "-3" ...
// before ".wav".
Result<SessionWav> create_session_wav(log::LoggerPtr logger = nullptr);

// A private folder on disk under the user's own cache folder
// (<cache>/vantorell/recordings): where a recording whose upload failed is
// kept for a retry (the temporary folder may live in memory), and where
// recordings go when the temporary one is taken. Nothing where the system
// names no such folder (Windows: see os::user_cache_dir).
std::optional<std::filesystem::path> kept_recordings_dir();

// The folders the program records into and keeps recordings in (see
// create_session_wav), those the system names.
std::vector<std::filesystem::path> recording_folders();

// Whether `name` is one the program gives its recordings: "session-", the
// seconds, any "-N" that made it unique, ".wav".
bool is_recording_name(std::string_view name);

// Moves `recording` into `folder` (made private first) under its own name,
// or a free variant of it: a rename, or across file systems a copy into a
// new private file and the removal of the original. The new path.
Result<std::filesystem::path> keep_recording(const std::filesystem::path& recording,
                                             const std::filesystem::path& folder);

// Deletes the recordings (session-*.wav and their .ogg copies) in `folder`
// last written longer than the log's retention before `now`.
void cleanup_kept_recordings(const std::filesystem::path& folder,
                             std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now());
Result<SessionWav> create_session_wav_in(const std::filesystem::path& folder, std::int64_t unix_seconds,
                                         FrameWriter writer = write_all, log::LoggerPtr logger = nullptr);

// Writes the 44 header bytes at offset 0, field by field; the samples after
// them are left alone. The RIFF size saturates rather than wrap.
Status write_wav_header(std::FILE* file, std::uint32_t data_size);

// The data size field for a file of this length: length - 44, 0 below 44,
// and at most 0xFFFFFFFF.
std::uint32_t wav_data_size(std::uintmax_t file_length);

// Completes a recording whose file is closed: sets the header's sizes from
// the file's length (cutting a part frame that a failed write left at the
// end) and logs the "saved" line, which says how much was kept when a
// write failed. The path, or the error's display text.
Result<std::filesystem::path> complete_session_wav(const std::filesystem::path& path,
                                                   const RecordingTally& tally, log::Logger* logger = nullptr);

}  // namespace vantorell::audio

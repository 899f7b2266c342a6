/*
 * Pairs two independent streams of 16-bit samples into one stereo WAV file, and manages the
 * folders where such files are created and kept. Creation picks a folder, claims an unused name
 * and writes a header with zero sizes. StereoRecorder then queues each side under its mutex and
 * appends finished frames through its FrameWriter. A write failure during recording goes into the
 * tally and the log instead of back to the caller. Once the recorder has closed the file,
 * complete_session_wav takes the real sizes from the file's length, so the tally only shapes the
 * "saved" line.
 */
#include "core/audio/recorder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <exception>
#include <limits>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/audio/convert.hpp"
#include "core/os/os.hpp"

namespace vantorell::audio {
namespace {

constexpr std::uint32_t kMaxField = std::numeric_limits<std::uint32_t>::max();
// Enough for every reconnect within one second, and a bound on a folder full
// of stale names.
constexpr int kMaxNameAttempts = 1000;

// Reads errno, so call it straight after the failing call, before anything else can overwrite the
// value.
Error last_os_error() { return make_error(std::error_code(errno, std::generic_category()).message()); }

// Shifts the lowest byte out first, so the result does not depend on the host's byte order: 36
// with N = 4 gives 24 00 00 00 in hex. Bits above N bytes are dropped.
template <std::size_t N>
std::array<std::uint8_t, N> little_endian(std::uint64_t value) {
  std::array<std::uint8_t, N> bytes{};
  for (std::size_t i = 0; i < N; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return bytes;
}

// The array reference of size 5 makes the compiler reject tags that are not four characters plus
// the terminator, and the terminator is not written.
Status write_tag(std::FILE* file, const char (&tag)[5]) {
  return write_all(file, {reinterpret_cast<const std::uint8_t*>(tag), 4});
}
Status write_u32(std::FILE* file, std::uint32_t value) {
  const auto bytes = little_endian<4>(value);
  return write_all(file, bytes);
}
Status write_u16(std::FILE* file, std::uint16_t value) {
  const auto bytes = little_endian<2>(value);
  return write_all(file, bytes);
}

// The first attempt gives "session-1700000000.wav" and the second "session-1700000000-2.wav".
// is_recording_name must keep accepting both forms.
std::string session_file_name(std::int64_t unix_seconds, int attempt) {
  if (attempt == 1) return fmt::format("session-{}.wav", unix_seconds);
  return fmt::format("session-{}-{}.wav", unix_seconds, attempt);
}

// Opens a new file for writing, never an existing one. Unbuffered, so each
// chunk reaches the file as it is recorded (a recording cut off without
// end_capture still holds everything written so far) and a failed write is
// seen at the write that failed.
Result<std::pair<FilePtr, std::filesystem::path>> create_new_file(const std::filesystem::path& folder,
                                                                  std::int64_t unix_seconds) {
  for (int attempt = 1;; ++attempt) {
    auto path = folder / os::path_from_utf8(session_file_name(unix_seconds, attempt));
    FilePtr file(os::create_private_file(path));
    if (file) {
      // setvbuf has to come before any other operation on the stream.
      std::setvbuf(file.get(), nullptr, _IONBF, 0);
      return std::pair{std::move(file), std::move(path)};
    }
    // Only a taken name is worth another attempt, since other errors do not depend on the name.
    // When the last attempt also finds its name taken, that error is returned.
    if (errno != EEXIST || attempt == kMaxNameAttempts) return last_os_error();
  }
}

// Builds the bytes without removing anything from the queues; the caller drops the samples
// afterwards. `paired` must not exceed the shorter queue, nor `paired + unpaired` the longer one.
// With left {1, 2, 3}, right {9}, one paired and one unpaired, the frames are (1, 9) and (2, 0).
std::vector<std::uint8_t> interleave(const std::deque<std::int16_t>& left,
                                     const std::deque<std::int16_t>& right, std::size_t paired,
                                     std::size_t unpaired) {
  const bool left_is_longer = left.size() > right.size();
  std::vector<std::uint8_t> frames;
  frames.reserve(kWavFrameSize * (paired + unpaired));
  const auto append = [&frames](std::int16_t sample) {
    // Going through the unsigned type keeps the bit pattern of negative samples: -2 becomes 0xFFFE
    // and is stored as FE FF.
    const auto bits = static_cast<std::uint16_t>(sample);
    frames.push_back(static_cast<std::uint8_t>(bits & 0xFF));
    frames.push_back(static_cast<std::uint8_t>(bits >> 8));
  };
  for (std::size_t i = 0; i < paired; ++i) {
    append(left[i]);
    append(right[i]);
  }
  // Starts at `paired` because the paired samples are still at the front of the queue.
  for (std::size_t i = paired; i < paired + unpaired; ++i) {
    append(left_is_longer ? left[i] : std::int16_t{0});
    append(left_is_longer ? std::int16_t{0} : right[i]);
  }
  return frames;
}

// The count is clamped to the queue's size, because erasing past the end would be undefined.
void drop_front(std::deque<std::int16_t>& queue, std::size_t count) {
  queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(std::min(count, queue.size())));
}

double seconds_of(std::uint64_t frames) { return static_cast<double>(frames) / kWavFrameRate; }

// The kept time comes from the file and the total from the tally. A length of 320044 is 80000
// frames, or 5.0 s; with 96000 frames made the line says 5.0 s of 6.0 s. The max stops the total
// from ever reading lower than what was kept.
std::string saved_line(const std::filesystem::path& path, std::uintmax_t length,
                       const RecordingTally& tally) {
  if (!tally.write_error) {
    return fmt::format("[audio] stereo recording saved: {} ({} bytes)", os::path_to_utf8(path), length);
  }
  const std::uint64_t kept = wav_data_size(length) / kWavFrameSize;
  return fmt::format(
      "[audio] stereo recording saved: {} ({} bytes; {:.1f} s of {:.1f} s kept, the rest lost to failed "
      "writes)",
      os::path_to_utf8(path), length, seconds_of(kept), seconds_of(std::max(kept, tally.frames_made)));
}

// A failed write may have left part of a frame at the end; the data then
// ends at the last whole frame. A file too long for the size field is left
// as it is.
Result<std::uintmax_t> trim_to_whole_frames(const std::filesystem::path& path, std::uintmax_t length) {
  if (length <= kWavHeaderSize || length - kWavHeaderSize > kMaxField) return length;
  // For a length of 51 there are 7 data bytes, so 3 are cut and the file ends at 48, after one
  // whole frame.
  const std::uintmax_t part = (length - kWavHeaderSize) % kWavFrameSize;
  if (part == 0) return length;
  std::error_code ec;
  std::filesystem::resize_file(path, length - part, ec);
  if (ec) return make_error(os::error_text(ec));
  return length - part;
}

}  // namespace

Status write_all(std::FILE* file, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // A successful fwrite need not reset errno, so an older value could otherwise be taken for the
    // reason of a short write.
    errno = 0;
    const std::size_t written = std::fwrite(bytes.data(), 1, bytes.size(), file);
    // Moves past what was accepted, so a retry after an interruption continues there and does not
    // write bytes twice.
    bytes = bytes.subspan(written);
    if (bytes.empty()) break;
    if (errno == EINTR) {
      std::clearerr(file);
      continue;
    }
    if (errno == 0) return make_error("the write was cut short");
    return last_os_error();
  }
  return {};
}

StereoRecorder::StereoRecorder(FilePtr file, FrameWriter writer, log::LoggerPtr logger)
    : file_(std::move(file)), writer_(std::move(writer)), logger_(std::move(logger)) {}

// Takes no lock, so no other thread may still be using the recorder. After close() the file is
// gone and nothing is written here.
StereoRecorder::~StereoRecorder() {
  // A destructor must not throw: samples that cannot be written now are
  // lost, as they would be at a failed write.
  try {
    write_waiting_against_silence();
  } catch (const std::exception&) {
  }
}

// The waiting samples must be written before the file is released. Calling it again is harmless:
// with no file left, it returns the tally as it stands.
RecordingTally StereoRecorder::close() {
  const std::lock_guard lock(mutex_);
  write_waiting_against_silence();
  file_.reset();
  return tally_;
}

// Expects the mutex to be held, or the caller to be the last user. If the left side died and 32000
// right samples wait, 32000 frames with a silent left channel are written.
void StereoRecorder::write_waiting_against_silence() {
  // The pairing leaves no pair behind, so at most one queue holds samples.
  const std::size_t unpaired = std::max(left_.size(), right_.size()) - std::min(left_.size(), right_.size());
  if (unpaired == 0 || !file_) return;
  write_frames(interleave(left_, right_, 0, unpaired));
  // Counted whether or not the write succeeded, so the tally can show how much was lost.
  tally_.frames_made += unpaired;
  left_.clear();
  right_.clear();
}

void StereoRecorder::push_stereo_samples(RecorderSide side, std::span<const std::uint8_t> chunk) {
  // Converted before the lock is taken, so the other side's thread does not wait for it.
  const auto samples = pcm16_bytes_to_i16(chunk);
  const std::lock_guard lock(mutex_);
  auto& queue = side == RecorderSide::Left ? left_ : right_;
  queue.insert(queue.end(), samples.begin(), samples.end());

  const std::size_t paired = std::min(left_.size(), right_.size());
  const std::size_t ahead = std::max(left_.size(), right_.size()) - paired;
  // Only the excess over the limit is written against silence. With 33000 samples left and 500
  // right, `paired` is 500, `ahead` 32500 and `unpaired` 500. That writes 1000 frames and leaves
  // 32000 samples on the left and none on the right.
  const std::size_t unpaired = ahead > kMaxWaitingSamples ? ahead - kMaxWaitingSamples : 0;
  if (paired + unpaired == 0) return;

  write_frames(interleave(left_, right_, paired, unpaired));
  tally_.frames_made += paired + unpaired;

  // Worked out before either queue shrinks, since the first drop would change the comparison. The
  // drops happen even after a failed write; otherwise the lost frames would be queued again and
  // written late.
  const bool left_is_longer = left_.size() > right_.size();
  drop_front(left_, paired + (left_is_longer ? unpaired : 0));
  drop_front(right_, paired + (left_is_longer ? 0 : unpaired));
}

void StereoRecorder::write_frames(std::span<const std::uint8_t> frames) {
  if (!file_) return note_write_failure("the file is not open");
  // The position before the write is the frame boundary from which back_to_last_whole_frame
  // counts.
  const long start = std::ftell(file_.get());
  const Status written = writer_(file_.get(), frames);
  if (written) return note_write_success();
  back_to_last_whole_frame(start);
  note_write_failure(written.error().text);
}

// Every write starts on a frame boundary, so the whole frames that a failed
// write completed stay and the part frame after them is overwritten by the
// next write (or cut when the recording is completed).
void StereoRecorder::back_to_last_whole_frame(long start) {
  const long reached = std::ftell(file_.get());
  // ftell gives -1 on failure; without two usable positions the file is left where it is.
  if (start < 0 || reached < start) return;
  // The integer division rounds down to whole frames. From 44 to 54 is 10 bytes, so two frames
  // stay and the next write starts at 52.
  const long whole = static_cast<long>(kWavFrameSize);
  (void)std::fseek(file_.get(), start + (reached - start) / whole * whole, SEEK_SET);
  std::clearerr(file_.get());
}

// The tally keeps the first error even after writing resumes, so the "saved" line still reports
// the loss. The counter rises with each failure, but only the first of a run is logged.
void StereoRecorder::note_write_failure(const std::string& text) {
  if (!tally_.write_error) tally_.write_error = text;
  if (failed_in_run_++ == 0) {
    log::write_plain(logger_.get(), fmt::format("[audio] recording write failed: {}; skipping chunks until a write succeeds", text));
  }
}

void StereoRecorder::note_write_success() {
  if (failed_in_run_ == 0) return;
  log::write_plain(logger_.get(), fmt::format("[audio] recording writes resumed after {} failed", failed_in_run_));
  failed_in_run_ = 0;
}

// The lock is needed because a push can change the queues at any moment; the result is a snapshot.
std::size_t StereoRecorder::waiting(RecorderSide side) const {
  const std::lock_guard lock(mutex_);
  return side == RecorderSide::Left ? left_.size() : right_.size();
}

RecordingTally StereoRecorder::tally() const {
  const std::lock_guard lock(mutex_);
  return tally_;
}

// Used both for a new file and for a finished one, hence the seek to the start. Afterwards the
// position is 44, where a new recording's first frame belongs.
Status write_wav_header(std::FILE* file, std::uint32_t data_size) {
  if (std::fseek(file, 0, SEEK_SET) != 0) return last_os_error();
  // The RIFF size covers everything after its own first 8 bytes, which is 36 header bytes plus the
  // data. The sum is made in 64 bits so it can be clamped before it is narrowed.
  const auto riff_size =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{data_size} + 36, kMaxField));
  if (auto s = write_tag(file, "RIFF"); !s) return s;
  if (auto s = write_u32(file, riff_size); !s) return s;
  if (auto s = write_tag(file, "WAVE"); !s) return s;
  if (auto s = write_tag(file, "fmt "); !s) return s;
  // The length of the format fields that follow, up to the "data" tag: 2 + 2 + 4 + 4 + 2 + 2.
  if (auto s = write_u32(file, 16); !s) return s;
  if (auto s = write_u16(file, 1); !s) return s;                         // PCM
  if (auto s = write_u16(file, 2); !s) return s;                         // channels
  if (auto s = write_u32(file, kWavFrameRate); !s) return s;             // frames per second
  if (auto s = write_u32(file, kWavFrameRate * kWavFrameSize); !s) return s;  // bytes per second
  if (auto s = write_u16(file, kWavFrameSize); !s) return s;             // bytes per frame
  if (auto s = write_u16(file, 16); !s) return s;                        // bits per sample
  if (auto s = write_tag(file, "data"); !s) return s;
  return write_u32(file, data_size);
}

std::uint32_t wav_data_size(std::uintmax_t file_length) {
  // Without this check the unsigned subtraction would wrap for a short file and report the largest
  // size instead of none.
  if (file_length < kWavHeaderSize) return 0;
  return static_cast<std::uint32_t>(std::min<std::uintmax_t>(file_length - kWavHeaderSize, kMaxField));
}

Result<SessionWav> create_session_wav_in(const std::filesystem::path& folder,
                                         std::int64_t unix_seconds, FrameWriter writer,
                                         log::LoggerPtr logger) {
  if (auto made = os::make_private_dir(folder); !made) {
    return make_error(fmt::format("recordings folder {}: {}", os::path_to_utf8(folder), made.error().text));
  }
  auto created = create_new_file(folder, unix_seconds);
  if (!created) return created.error();
  auto [file, path] = std::move(created.value());
  // The header goes out through write_all, not through `writer`, which sees only frames. The sizes
  // stay zero until complete_session_wav fills them in.
  if (auto header = write_wav_header(file.get(), 0); !header) return header.error();
  return SessionWav{std::make_shared<StereoRecorder>(std::move(file), std::move(writer), std::move(logger)), std::move(path)};
}

std::optional<std::filesystem::path> kept_recordings_dir() {
  const auto cache = os::user_cache_dir();
  if (!cache) return std::nullopt;
  return *cache / "vantorell" / "recordings";
}

// A folder the system does not name is left out, so the list may hold two, one or no entries.
std::vector<std::filesystem::path> recording_folders() {
  std::vector<std::filesystem::path> folders;
  if (auto temp = os::private_temp_dir("vantorell")) folders.push_back(std::move(*temp));
  if (auto kept = kept_recordings_dir()) folders.push_back(std::move(*kept));
  return folders;
}

bool is_recording_name(std::string_view name) {
  constexpr std::string_view kPrefix = "session-";
  constexpr std::string_view kSuffix = ".wav";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  // The length cannot underflow: the prefix ends in "-" and the suffix starts with ".", so they
  // never overlap in a short name. "session-.wav" leaves an empty string, which the final return
  // rejects.
  const std::string_view numbers = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  // Runs of digits joined by single hyphens.
  bool after_digit = false;
  for (const char c : numbers) {
    if (c >= '0' && c <= '9') {
      after_digit = true;
    } else if (c == '-' && after_digit) {
      after_digit = false;
    } else {
      return false;
    }
  }
  // Requires the name to end in a digit: "17" and "17-2" pass, while "17-", "-2" and "17--2" do
  // not.
  return after_digit;
}

Result<SessionWav> create_session_wav(log::LoggerPtr logger) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A negative count would give a name such as "session--5.wav", which is_recording_name does not
  // accept.
  if (seconds < 0) return make_error("the system clock is set before the Unix epoch");
  const auto kept = kept_recordings_dir();
  // Recordings kept after a failed upload go once the log's retention has
  // passed; each new recording is the occasion to look.
  if (kept) cleanup_kept_recordings(*kept);
  const auto temp = os::private_temp_dir("vantorell");
  Status temp_usable = temp ? os::make_private_dir(*temp) : Status(make_error("the system names no temporary folder"));
  if (temp_usable) {
    // Only an unusable folder leads to the fallback below; a failure to create the file in a
    // usable one is returned. The logger is moved on a path that returns, so it is still valid
    // further down.
    return create_session_wav_in(*temp, static_cast<std::int64_t>(seconds), write_all, std::move(logger));
  }
  // Another local user can take the temporary folder's name before this
  // program first runs; that must not stop the user from recording.
  if (!kept) {
    return make_error(temp ? fmt::format("recordings folder {}: {}", temp->string(), temp_usable.error().text)
                           : temp_usable.error().text);
  }
  log::write_plain(logger.get(), fmt::format("[audio] recordings folder {} cannot be used ({}); recording into {}",
                                             temp ? temp->string() : std::string("(none)"),
                                             temp_usable.error().text, kept->string()));
  return create_session_wav_in(*kept, static_cast<std::int64_t>(seconds), write_all, std::move(logger));
}

namespace {

// The first name in `folder` that is free: `name`, then "stem-2.ext" ...
std::optional<std::filesystem::path> free_name(const std::filesystem::path& folder, const std::filesystem::path& name) {
  for (int attempt = 1; attempt <= kMaxNameAttempts; ++attempt) {
    std::filesystem::path candidate =
        attempt == 1 ? folder / name
                     : folder / os::path_from_utf8(fmt::format("{}-{}{}", os::path_to_utf8(name.stem()), attempt,
                                                               os::path_to_utf8(name.extension())));
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as taken. So does an entry
    // whose status cannot be read.
    if (std::filesystem::symlink_status(candidate, ec).type() == std::filesystem::file_type::not_found) {
      return candidate;
    }
  }
  return std::nullopt;
}

Status copy_into_new_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  FilePtr in(os::open_file(from, "rb"));
  if (!in) return last_os_error();
  FilePtr out(os::create_private_file(to));
  if (!out) return last_os_error();
  std::vector<std::uint8_t> buffer(1 << 20);
  for (;;) {
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), in.get());
    if (n > 0) {
      if (auto written = write_all(out.get(), std::span(buffer.data(), n)); !written) return written;
    }
    // A short read means either the end or an error; the ferror check after the loop tells them
    // apart.
    if (n < buffer.size()) break;
  }
  if (std::ferror(in.get()) != 0) return make_error("read error");
  // This stream is buffered, so a full disk may show only at the flush. FileCloser ignores the
  // result of fclose, so the error would otherwise be lost.
  if (std::fflush(out.get()) != 0) return last_os_error();
  return {};
}

}  // namespace

Result<std::filesystem::path> keep_recording(const std::filesystem::path& recording,
                                             const std::filesystem::path& folder) {
  if (auto made = os::make_private_dir(folder); !made) return made.error();
  const auto target = free_name(folder, recording.filename());
  if (!target) return make_error("no free name in " + os::path_to_utf8(folder));
  std::error_code ec;
  std::filesystem::rename(recording, *target, ec);
  if (!ec) {
    // Kept where only the user reads it, whatever it was made with.
    std::filesystem::permissions(*target, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 ec);
    return *target;
  }
  // Only a move between file systems calls for a copy; other rename errors go back to the caller.
  if (ec != std::errc::cross_device_link) return make_error(ec.message());
  // The original is removed only once the copy has been read to the end and flushed, so a failed
  // copy leaves the recording in its old place.
  if (auto copied = copy_into_new_file(recording, *target); !copied) {
    std::filesystem::remove(*target, ec);
    return copied.error();
  }
  // A failed removal is ignored, since the complete copy already exists at the returned path.
  std::filesystem::remove(recording, ec);
  return *target;
}

void cleanup_kept_recordings(const std::filesystem::path& folder, std::filesystem::file_time_type now) {
  namespace fs = std::filesystem;
  const auto cutoff = now - log::kRetention;
  std::error_code ec;
  // The error-code forms keep a missing or unreadable folder from throwing; the loop then simply
  // ends.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = os::path_to_utf8(it->path().filename());
    if (!name.starts_with("session-") || !(name.ends_with(".wav") || name.ends_with(".ogg"))) continue;
    // Kept apart from `ec`, so one entry that cannot be examined is skipped without ending the
    // scan.
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || entry_ec) continue;
    const auto written = it->last_write_time(entry_ec);
    // A file written exactly at the cutoff is kept. One that cannot be removed stays until a later
    // call.
    if (entry_ec || !(written < cutoff)) continue;
    fs::remove(it->path(), entry_ec);
  }
}

Result<std::filesystem::path> complete_session_wav(const std::filesystem::path& path,
                                                   const RecordingTally& tally, log::Logger* logger) {
  std::error_code ec;
  const std::uintmax_t length = std::filesystem::file_size(path, ec);
  if (ec) return make_error(os::error_text(ec));
  // Trimming comes before the header is written, so the size fields describe the length the file
  // ends up with.
  auto trimmed = trim_to_whole_frames(path, length);
  if (!trimmed) return trimmed.error();
  // "r+b" opens the existing file for update; a "w" mode would empty it and lose the samples.
  FilePtr file(os::open_file(path, "r+b"));
  if (!file) return last_os_error();
  std::setvbuf(file.get(), nullptr, _IONBF, 0);  // so a failed write is seen here
  if (auto header = write_wav_header(file.get(), wav_data_size(trimmed.value())); !header) {
    return header.error();
  }
  file.reset();
  log::write_plain(logger, saved_line(path, trimmed.value(), tally));
  return path;
}

}  // namespace vantorell::audio

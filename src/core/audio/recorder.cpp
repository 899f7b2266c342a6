#include "core/audio/recorder.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#endif

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/audio/audio.hpp"
#include "core/audio/capture.hpp"
#include "core/audio/convert.hpp"
#include "core/audio/stderr_line.hpp"

namespace vantorell::audio {
namespace {

constexpr std::uint32_t kMaxField = std::numeric_limits<std::uint32_t>::max();
// Enough for every reconnect within one second, and a bound on a folder full
// of stale names.
constexpr int kMaxNameAttempts = 1000;

// Paths are wide on Windows; fopen takes the narrow form everywhere else.
std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
#ifdef _WIN32
  const std::string narrow(mode);
  // The Windows C runtime ignores fopen's exclusive "x": an existing
  // recording would be overwritten. Create the file with O_EXCL instead.
  if (narrow == "wbx") {
    const int fd = _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    std::FILE* file = _fdopen(fd, "wb");
    if (file == nullptr) _close(fd);
    return file;
  }
  return _wfopen(path.c_str(), std::wstring(narrow.begin(), narrow.end()).c_str());
#else
  return std::fopen(path.c_str(), mode);
#endif
}

Error last_os_error() { return make_error(std::error_code(errno, std::generic_category()).message()); }

// Writes all of `bytes`, retrying interrupted writes.
Status write_all(std::FILE* file, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    errno = 0;
    const std::size_t written = std::fwrite(bytes.data(), 1, bytes.size(), file);
    bytes = bytes.subspan(written);
    if (bytes.empty()) break;
    if (errno == EINTR) {
      std::clearerr(file);
      continue;
    }
    return last_os_error();
  }
  return {};
}

template <std::size_t N>
std::array<std::uint8_t, N> little_endian(std::uint64_t value) {
  std::array<std::uint8_t, N> bytes{};
  for (std::size_t i = 0; i < N; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return bytes;
}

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

std::string session_file_name(std::int64_t unix_seconds, int attempt) {
  if (attempt == 1) return fmt::format("session-{}.wav", unix_seconds);
  return fmt::format("session-{}-{}.wav", unix_seconds, attempt);
}

// Opens a new file for writing, never an existing one. Unbuffered, so each
// chunk reaches the file as it is recorded and a recording cut off without
// end_capture still holds everything written so far.
Result<std::pair<FilePtr, std::filesystem::path>> create_new_file(const std::filesystem::path& folder,
                                                                  std::int64_t unix_seconds) {
  for (int attempt = 1;; ++attempt) {
    auto path = folder / session_file_name(unix_seconds, attempt);
    FilePtr file(open_file(path, "wbx"));
    if (file) {
      std::setvbuf(file.get(), nullptr, _IONBF, 0);
      return std::pair{std::move(file), std::move(path)};
    }
    if (errno != EEXIST || attempt == kMaxNameAttempts) return last_os_error();
  }
}

std::vector<std::uint8_t> interleave(const StereoRecorder& recorder, std::size_t paired,
                                     std::size_t unpaired) {
  const bool left_is_longer = recorder.left.size() > recorder.right.size();
  std::vector<std::uint8_t> frames;
  frames.reserve(4 * (paired + unpaired));
  const auto append = [&frames](std::int16_t sample) {
    const auto bits = static_cast<std::uint16_t>(sample);
    frames.push_back(static_cast<std::uint8_t>(bits & 0xFF));
    frames.push_back(static_cast<std::uint8_t>(bits >> 8));
  };
  for (std::size_t i = 0; i < paired; ++i) {
    append(recorder.left[i]);
    append(recorder.right[i]);
  }
  for (std::size_t i = paired; i < paired + unpaired; ++i) {
    append(left_is_longer ? recorder.left[i] : std::int16_t{0});
    append(left_is_longer ? std::int16_t{0} : recorder.right[i]);
  }
  return frames;
}

void drop_front(std::deque<std::int16_t>& queue, std::size_t count) {
  queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(std::min(count, queue.size())));
}

}  // namespace

Status write_wav_header(std::FILE* file, std::uint32_t data_size) {
  if (std::fseek(file, 0, SEEK_SET) != 0) return last_os_error();
  const auto riff_size =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{data_size} + 36, kMaxField));
  if (auto s = write_tag(file, "RIFF"); !s) return s;
  if (auto s = write_u32(file, riff_size); !s) return s;
  if (auto s = write_tag(file, "WAVE"); !s) return s;
  if (auto s = write_tag(file, "fmt "); !s) return s;
  if (auto s = write_u32(file, 16); !s) return s;
  if (auto s = write_u16(file, 1); !s) return s;       // PCM
  if (auto s = write_u16(file, 2); !s) return s;       // channels
  if (auto s = write_u32(file, 16000); !s) return s;   // frames per second
  if (auto s = write_u32(file, 64000); !s) return s;   // bytes per second
  if (auto s = write_u16(file, 4); !s) return s;       // bytes per frame
  if (auto s = write_u16(file, 16); !s) return s;      // bits per sample
  if (auto s = write_tag(file, "data"); !s) return s;
  return write_u32(file, data_size);
}

std::uint32_t wav_data_size(std::uintmax_t file_length) {
  if (file_length < kWavHeaderSize) return 0;
  return static_cast<std::uint32_t>(std::min<std::uintmax_t>(file_length - kWavHeaderSize, kMaxField));
}

Result<SessionWav> create_session_wav_in(const std::filesystem::path& folder,
                                         std::int64_t unix_seconds) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return make_error(ec.message());
  auto created = create_new_file(folder, unix_seconds);
  if (!created) return created.error();
  auto [file, path] = std::move(created.value());
  if (auto header = write_wav_header(file.get(), 0); !header) return header.error();
  return SessionWav{std::make_shared<StereoRecorder>(std::move(file)), std::move(path)};
}

Result<SessionWav> create_session_wav() {
  std::error_code ec;
  const auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) return make_error(ec.message());
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  if (seconds < 0) return make_error("the system clock is set before the Unix epoch");
  return create_session_wav_in(temp / "vantorell", static_cast<std::int64_t>(seconds));
}

void push_stereo_samples(StereoRecorder& recorder, RecorderSide side,
                         std::span<const std::uint8_t> chunk) {
  const auto samples = pcm16_bytes_to_i16(chunk);
  auto& queue = side == RecorderSide::Left ? recorder.left : recorder.right;
  queue.insert(queue.end(), samples.begin(), samples.end());

  const std::size_t paired = std::min(recorder.left.size(), recorder.right.size());
  const std::size_t ahead = std::max(recorder.left.size(), recorder.right.size()) - paired;
  const std::size_t unpaired = ahead > kMaxWaitingSamples ? ahead - kMaxWaitingSamples : 0;
  if (paired + unpaired == 0) return;

  const auto frames = interleave(recorder, paired, unpaired);
  // A failed write loses these frames; recording goes on with the next chunk.
  (void)write_all(recorder.file.get(), frames);

  const bool left_is_longer = recorder.left.size() > recorder.right.size();
  drop_front(recorder.left, paired + (left_is_longer ? unpaired : 0));
  drop_front(recorder.right, paired + (left_is_longer ? 0 : unpaired));
}

Result<std::optional<std::filesystem::path>> end_capture() {
  std::vector<std::thread> threads;
  {
    const std::lock_guard change(CAPTURE_CHANGE.mutex);
    ++CAPTURE_CHANGE.value;
    CAPTURING.store(false);
    const std::lock_guard lock(CAPTURE_THREADS.mutex);
    threads.swap(CAPTURE_THREADS.value);
  }
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }

  std::optional<std::filesystem::path> path;
  {
    const std::lock_guard lock(RECORDING_PATH.mutex);
    path.swap(RECORDING_PATH.value);
  }
  {
    const std::lock_guard change(CAPTURE_CHANGE.mutex);
    --CAPTURE_CHANGE.value;
  }
  if (!path) return std::optional<std::filesystem::path>{};

  std::error_code ec;
  const std::uintmax_t length = std::filesystem::file_size(*path, ec);
  if (ec) return make_error(ec.message());
  FilePtr file(open_file(*path, "r+b"));
  if (!file) return last_os_error();
  std::setvbuf(file.get(), nullptr, _IONBF, 0);  // so a failed write is seen here
  if (auto header = write_wav_header(file.get(), wav_data_size(length)); !header) {
    return header.error();
  }
  print_stderr(fmt::format("[audio] stereo recording saved: {} ({} bytes)\n", path->string(), length));
  file.reset();
  return path;
}

}  // namespace vantorell::audio

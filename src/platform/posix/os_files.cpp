// File and standard-error access for POSIX systems.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/os/os.hpp"

namespace vantorell::os {
namespace {

Error os_error(int err) { return Error{std::system_category().message(err)}; }

bool holds_nul(const std::filesystem::path& path) {
  return path.native().find('\0') != std::string::npos;
}

// Closes the descriptor on every way out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Hands all of `text` to `fd`, retrying short and interrupted writes. Zero
// on success, else the errno of the failed write.
int write_all(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Keeps SIGPIPE from this thread while it writes: a standard error stream
// that is a pipe whose reader has gone would otherwise end the process. A
// SIGPIPE raised meanwhile is taken off the thread before the old mask
// returns, so it is never delivered late.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    // Only a SIGPIPE raised by our own write is ours to swallow.
    was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  ~SigpipeBlock() {
    if (!blocked_) return;
    if (broke && !was_pending_) {
      const timespec no_wait{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

  bool broke = false;

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool was_pending_ = false;
  bool blocked_ = false;
};

}  // namespace

Status append_line(const std::filesystem::path& file, std::string_view line) {
  if (holds_nul(file)) return os_error(EINVAL);
  // Never through a link (one planted in a folder others could write would
  // carry the log elsewhere), and into a regular file only: a FIFO there
  // would hold the logging thread.
  const Fd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK,
                     0600));
  if (fd.get() < 0) return os_error(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return os_error(errno);
  if (!S_ISREG(info.st_mode)) return Error{"Not a regular file"};
  // O_APPEND puts each write whole at the end even when other threads and
  // processes append to the same file.
  if (const int err = write_all(fd.get(), line); err != 0) return os_error(err);
  return {};
}

void write_stderr(std::string_view text) {
  const int saved_errno = errno;
  SigpipeBlock guard;
  if (write_all(STDERR_FILENO, text) == EPIPE) guard.broke = true;
  errno = saved_errno;
}

Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  if (holds_nul(path)) return os_error(EINVAL);
  // Look before opening: opening a device or a FIFO can have effects of its
  // own, and only regular files are read.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return os_error(errno);
  if (S_ISDIR(info.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(info.st_mode)) return Error{"Not a regular file"};

  // Non-blocking, so that a file swapped for a FIFO between the look and the
  // open cannot hold the caller; the kind is checked again on what opened.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return os_error(errno);
  if (::fstat(fd.get(), &info) != 0) return os_error(errno);
  if (S_ISDIR(info.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(info.st_mode)) return Error{"Not a regular file"};
  const auto declared = static_cast<std::uint64_t>(info.st_size);
  if (declared > max_bytes) return os_error(EFBIG);

  // Some files (those under /proc) declare no size and still hold bytes, and
  // a file may grow while it is read: the cap holds for what is read too.
  constexpr std::size_t kChunk = 64 * 1024;
  std::vector<std::uint8_t> bytes;
  // Room for the last, empty read as well, so a file of the declared size
  // never moves in memory.
  bytes.reserve(static_cast<std::size_t>(declared) + kChunk);
  for (;;) {
    const std::size_t at = bytes.size();
    bytes.resize(at + kChunk);
    const ssize_t n = ::read(fd.get(), bytes.data() + at, kChunk);
    if (n < 0 && errno == EINTR) {
      bytes.resize(at);
      continue;
    }
    if (n < 0) return os_error(errno);
    bytes.resize(at + static_cast<std::size_t>(n));
    if (n == 0) break;
    if (bytes.size() > max_bytes) return os_error(EFBIG);
  }
  return bytes;
}

Status make_private_dir(const std::filesystem::path& folder) {
  if (holds_nul(folder)) return os_error(EINVAL);
  if (folder.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) return Error{ec.message()};
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
  // Judged on what was opened, never on the name again, so nothing swapped in
  // between the look and the change of bits is what gets changed.
  const Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    const int err = errno;
    struct stat named {};
    if (::lstat(folder.c_str(), &named) == 0 && S_ISLNK(named.st_mode)) {
      return Error{"a symbolic link stands where the private folder belongs"};
    }
    if (err == ENOTDIR) return Error{"something that is not a folder stands where the private folder belongs"};
    return os_error(err);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return os_error(errno);
  if (info.st_uid != ::geteuid()) return Error{"the folder belongs to another user"};
  // A folder of the user's own that others could reach (an earlier version
  // made them 0755) is closed rather than refused: nobody else can have
  // changed what is in it since others cannot write there, and the user
  // keeps recording and logging.
  if ((info.st_mode & 0077) != 0 && ::fchmod(fd.get(), 0700) != 0) return os_error(errno);
  return {};
}

std::FILE* create_private_file(const std::filesystem::path& path) {
  if (holds_nul(path)) {
    errno = EINVAL;
    return nullptr;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    const int err = errno;
    ::close(fd);
    errno = err;
  }
  return file;
}

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
  if (holds_nul(path)) {
    errno = EINVAL;
    return nullptr;
  }
  return std::fopen(path.c_str(), mode);
}

}  // namespace vantorell::os

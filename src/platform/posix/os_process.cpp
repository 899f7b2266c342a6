// Child processes on POSIX systems.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstddef>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/os/os.hpp"

extern char** environ;

namespace vantorell::os {
namespace {

Error os_error(int err) { return Error{std::system_category().message(err)}; }

// posix_spawn's file actions and attributes, released on every way out.
class SpawnSetup {
 public:
  SpawnSetup() {
    actions_ok_ = posix_spawn_file_actions_init(&actions_) == 0;
    attr_ok_ = posix_spawnattr_init(&attr_) == 0;
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (actions_ok_) posix_spawn_file_actions_destroy(&actions_);
    if (attr_ok_) posix_spawnattr_destroy(&attr_);
  }

  // Zero, or the error number of the first step that failed. Quiet sends
  // standard output and error to the null device; a `stderr_fd` then takes
  // the place of the null device for standard error.
  int prepare(bool quiet, int stderr_fd = -1) {
    if (!actions_ok_ || !attr_ok_) return ENOMEM;
    if (const int err = posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) {
      return err;
    }
    if (quiet) {
      if (const int err = posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0)) {
        return err;
      }
      const int err = stderr_fd >= 0
                          ? posix_spawn_file_actions_adddup2(&actions_, stderr_fd, STDERR_FILENO)
                          : posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
      if (err != 0) return err;
    }
    // The child starts with no signal blocked and SIGPIPE at its default,
    // whatever the calling thread had set for itself.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (const int err = posix_spawnattr_setsigmask(&attr_, &none)) return err;
    if (const int err = posix_spawnattr_setsigdefault(&attr_, &defaults)) return err;
    return posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
  bool actions_ok_ = false;
  bool attr_ok_ = false;
};

Result<int> wait_for(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) break;
    if (errno != EINTR) return os_error(errno);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return Error{"terminated by signal " + std::to_string(WTERMSIG(status))};
  return Error{"ended in an unknown way"};
}

// Closes a descriptor once, on every way out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Reads `fd` to its end, keeping the last `bound` bytes.
std::string read_tail(int fd, std::size_t bound) {
  std::string tail;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    tail.append(buffer, static_cast<std::size_t>(got));
    if (tail.size() > bound) tail.erase(0, tail.size() - bound);
  }
  return tail;
}

Result<pid_t> spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const SpawnSetup& setup) {
  if (program.native().find('\0') != std::string::npos) return os_error(EINVAL);
  // A bare name is looked up by find_on_path's rules; a name with a folder
  // part is run as it stands.
  std::string file = program.native();
  if (file.find('/') == std::string::npos) {
    auto found = find_on_path(file);
    if (!found) return os_error(ENOENT);
    file = found->native();
  }
  for (const auto& arg : args) {
    if (arg.find('\0') != std::string::npos) return os_error(EINVAL);
  }

  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program.native());
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(owned.size() + 1);
  for (auto& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int err = posix_spawn(&pid, file.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
  if (err != 0) return os_error(err);
  return pid;
}

}  // namespace

Result<ProcessOutcome> run_process_keeping_stderr_tail(const std::filesystem::path& program,
                                                       const std::vector<std::string>& args,
                                                       std::size_t tail_bytes) {
  int ends[2];
  // Close-on-exec, so that no other child started meanwhile holds the
  // pipe open; the child's own copy is made by dup2, which clears the flag.
  if (::pipe2(ends, O_CLOEXEC) != 0) return os_error(errno);
  Fd read_end(ends[0]);
  Fd write_end(ends[1]);
  SpawnSetup setup;
  if (const int err = setup.prepare(true, write_end.get())) return os_error(err);
  auto pid = spawn(program, args, setup);
  if (!pid) return pid.error();
  write_end.reset();  // the child's copy is then the last one, so its end ends the read
  std::string tail = read_tail(read_end.get(), tail_bytes);
  auto exit_code = wait_for(pid.value());
  if (!exit_code) return exit_code.error();
  return ProcessOutcome{exit_code.value(), std::move(tail)};
}

Result<int> run_process(const std::filesystem::path& program, const std::vector<std::string>& args, bool quiet) {
  SpawnSetup setup;
  if (const int err = setup.prepare(quiet)) return os_error(err);
  auto pid = spawn(program, args, setup);
  if (!pid) return pid.error();
  return wait_for(pid.value());
}

void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

bool run_on_thread_with_stack(std::size_t stack_bytes, const char* name, void (*body)(void*), void* data) {
  struct Job {
    void (*body)(void*);
    void* data;
  } job{body, data};
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  pthread_t thread{};
  const bool started =
      ::pthread_attr_setstacksize(&attributes, stack_bytes) == 0 &&
      ::pthread_create(&thread, &attributes,
                       [](void* raw) -> void* {
                         auto* running = static_cast<Job*>(raw);
                         running->body(running->data);
                         return nullptr;
                       },
                       &job) == 0;
  ::pthread_attr_destroy(&attributes);
  if (!started) return false;
  (void)::pthread_setname_np(thread, name);  // longer than the system allows: left unnamed
  ::pthread_join(thread, nullptr);
  return true;
}

}  // namespace vantorell::os

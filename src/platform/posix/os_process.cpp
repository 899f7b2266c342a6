// Child processes on POSIX systems.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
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
  // standard output and error to the null device.
  int prepare(bool quiet) {
    if (!actions_ok_ || !attr_ok_) return ENOMEM;
    if (const int err = posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) {
      return err;
    }
    if (quiet) {
      if (const int err = posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0)) {
        return err;
      }
      if (const int err = posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0)) {
        return err;
      }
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

// What a child is started with: the file to run and its argument vector
// (the program as given, then `args`), built before any fork.
class Launch {
 public:
  // An error when a NUL hides in the program or an argument, or a bare name
  // is not found on the search path.
  static Result<Launch> make(const std::filesystem::path& program, const std::vector<std::string>& args) {
    if (program.native().find('\0') != std::string::npos) return os_error(EINVAL);
    // A bare name is looked up by find_on_path's rules; a name with a folder
    // part is run as it stands.
    Launch launch;
    launch.file_ = program.native();
    if (launch.file_.find('/') == std::string::npos) {
      auto found = find_on_path(launch.file_);
      if (!found) return os_error(ENOENT);
      launch.file_ = found->native();
    }
    for (const auto& arg : args) {
      if (arg.find('\0') != std::string::npos) return os_error(EINVAL);
    }
    launch.owned_.reserve(args.size() + 1);
    launch.owned_.push_back(program.native());
    launch.owned_.insert(launch.owned_.end(), args.begin(), args.end());
    return launch;
  }

  const char* file() const { return file_.c_str(); }
  // Valid while this Launch lives and is not moved.
  std::vector<char*> argv() {
    std::vector<char*> out;
    out.reserve(owned_.size() + 1);
    for (auto& arg : owned_) out.push_back(arg.data());
    out.push_back(nullptr);
    return out;
  }

 private:
  std::string file_;
  std::vector<std::string> owned_;
};

Result<pid_t> spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const SpawnSetup& setup) {
  auto launch = Launch::make(program, args);
  if (!launch) return launch.error();
  std::vector<char*> argv = launch.value().argv();
  pid_t pid = 0;
  const int err = posix_spawn(&pid, launch.value().file(), setup.actions(), setup.attr(), argv.data(), environ);
  if (err != 0) return os_error(err);
  return pid;
}

// A descriptor of `fd`'s file at 3 or above, close-on-exec, so that placing
// the child's standard streams (0 to 2) never overwrites one still to be
// placed.
Result<int> above_standard_streams(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return os_error(errno);
  return copy;
}

// The child's side of spawn_tied, between fork and exec: only calls that are
// safe there (no allocation, no lock). On failure the error number goes
// through `report` and the child ends.
[[noreturn]] void become_tied_child(pid_t parent, int input, int output, int error, int report, const char* file,
                                    char* const* argv) {
  int err = 0;
#ifdef __linux__
  // Killed when the thread that started it ends: with the program, however
  // it ends. A parent already gone by now would never send it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    err = errno;
  } else if (::getppid() != parent) {
    ::_exit(127);
  }
#else
  (void)parent;
#endif
  // No signal blocked and SIGPIPE at its default, whatever the calling
  // thread had set for itself.
  sigset_t none;
  sigemptyset(&none);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  if (err == 0 && ::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) err = errno;
  if (err == 0 && ::sigaction(SIGPIPE, &default_action, nullptr) != 0) err = errno;
  if (err == 0 && ::dup2(input, STDIN_FILENO) < 0) err = errno;
  if (err == 0 && ::dup2(output, STDOUT_FILENO) < 0) err = errno;
  if (err == 0 && ::dup2(error, STDERR_FILENO) < 0) err = errno;
  if (err == 0) {
    ::execve(file, argv, environ);
    err = errno;
  }
  while (::write(report, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Starts `program` with standard input from the null device, standard
// output to it and standard error to `stderr_fd`, tied to the program's
// life: posix_spawn cannot ask the kernel to end the child with its parent,
// so this forks and does that in the child before the exec.
Result<pid_t> spawn_tied(const std::filesystem::path& program, const std::vector<std::string>& args,
                         int stderr_fd) {
  auto launch = Launch::make(program, args);
  if (!launch) return launch.error();
  std::vector<char*> argv = launch.value().argv();
  Fd input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Fd output(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (input.get() < 0 || output.get() < 0) return os_error(errno);
  auto in_copy = above_standard_streams(input.get());
  if (!in_copy) return in_copy.error();
  Fd in_fd(in_copy.value());
  auto out_copy = above_standard_streams(output.get());
  if (!out_copy) return out_copy.error();
  Fd out_fd(out_copy.value());
  auto err_copy = above_standard_streams(stderr_fd);
  if (!err_copy) return err_copy.error();
  Fd err_fd(err_copy.value());
  // The exec's failure comes back through this pipe; its success closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return os_error(errno);
  Fd report_read(report[0]);
  Fd report_write(report[1]);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return os_error(errno);
  if (pid == 0) {
    become_tied_child(parent, in_fd.get(), out_fd.get(), err_fd.get(), report_write.get(), launch.value().file(),
                      argv.data());
  }
  report_write.reset();
  int child_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report_read.get(), &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    (void)wait_for(pid);
    return os_error(child_error);
  }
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
  auto pid = spawn_tied(program, args, write_end.get());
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

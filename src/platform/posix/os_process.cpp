// Child processes on POSIX systems.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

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

  // Zero, or the error number of the first step that failed.
  int prepare(bool quiet) {
    if (!actions_ok_ || !attr_ok_) return ENOMEM;
    if (const int err = posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) {
      return err;
    }
    if (quiet) {
      for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        if (const int err = posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", O_WRONLY, 0)) return err;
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

}  // namespace

Result<int> run_process(const std::filesystem::path& program, const std::vector<std::string>& args, bool quiet) {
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

  SpawnSetup setup;
  if (const int err = setup.prepare(quiet)) return os_error(err);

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
  return wait_for(pid);
}

}  // namespace vantorell::os

// The operating-system layer: whole-file reads that never hang or run away,
// appends, the standard error stream, folders, the search path and child
// processes.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "core/os/os.hpp"
#include "fifo_guard.hpp"

namespace {
namespace fs = std::filesystem;
namespace os = vantorell::os;

fs::path fresh_dir(const std::string& name) {
  const fs::path dir = fs::path(::testing::TempDir()) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void write_text(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string error_of(const vantorell::Result<std::vector<std::uint8_t>>& r) { return r ? "<ok>" : r.error().text; }

// Sets an environment variable (or removes it) for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

TEST(OsReadFile, ReadsRegularFilesWithinTheCap) {
  const fs::path dir = fresh_dir("os-read");
  write_text(dir / "exact", std::string(1024, 'a'));
  auto read = os::read_file(dir / "exact", 1024);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read.value(), std::vector<std::uint8_t>(1024, 'a'));

  write_text(dir / "empty", "");
  auto empty = os::read_file(dir / "empty", 0);
  ASSERT_TRUE(empty) << empty.error().text;
  EXPECT_TRUE(empty.value().empty());
}

// Each of these once hung the caller, filled memory or read the wrong file.
TEST(OsReadFile, RefusesWhatIsNotARegularFileWithinTheCap) {
  const fs::path dir = fresh_dir("os-read-refused");
  const vantorell::testing::FifoGuard fifo(dir / "fifo");
  ASSERT_TRUE(fifo.made());
  write_text(dir / "over", std::string(1025, 'a'));
  // Sparse: declares 3 GiB without taking the disk space.
  const fs::path huge = dir / "huge";
  write_text(huge, "");
  fs::resize_file(huge, 3ULL << 30);
  write_text(dir / "named", "the file before the NUL");

  const struct {
    fs::path path;
    std::uint64_t cap;
    const char* error;
  } cases[] = {
      {dir / "missing", 1024, "No such file or directory"},
      {dir, 1024, "Is a directory"},
      {fifo.path(), 1024, "Not a regular file"},
      {"/dev/zero", 1024, "Not a regular file"},
      {dir / "over", 1024, "File too large"},
      {huge, 256ULL << 20, "File too large"},
      // Declares no size and holds more than the cap: the cap holds for the
      // bytes read as well.
      {"/proc/self/status", 16, "File too large"},
      {fs::path(std::string((dir / "named").string() + '\0' + "ignored")), 1024, "Invalid argument"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(os::read_file(c.path, c.cap)), c.error) << c.path;
}

TEST(OsAppendLine, AppendsWholeLinesAndReportsTheCause) {
  const fs::path dir = fresh_dir("os-append");
  ASSERT_TRUE(os::append_line(dir / "a.log", "one\n"));
  ASSERT_TRUE(os::append_line(dir / "a.log", "two\n"));
  EXPECT_EQ(read_text(dir / "a.log"), "one\ntwo\n");
  // The log holds what the user said and heard: the user's alone.
  EXPECT_EQ((fs::status(dir / "a.log").permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);

  auto missing = os::append_line(dir / "no" / "a.log", "x\n");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "No such file or directory");
}

TEST(OsOpenFile, RefusesAPathWithANul) {
  const fs::path dir = fresh_dir("os-open");
  write_text(dir / "f", "x");
  errno = 0;
  EXPECT_EQ(os::open_file(fs::path((dir / "f").string() + '\0' + "x"), "rb"), nullptr);
  EXPECT_EQ(errno, EINVAL);
  std::FILE* f = os::open_file(dir / "f", "rb");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
}

// A standard error stream whose reader has gone must not end the process
// (the default action of SIGPIPE), and no SIGPIPE may be left behind.
TEST(OsWriteStderr, AClosedPipeIsIgnored) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  os::write_stderr("nobody reads this\n");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  sigset_t pending;
  sigemptyset(&pending);
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(OsFolders, UserDataFollowsTheXdgRules) {
  const ScopedEnv home("HOME", "/home/someone");
  {
    const ScopedEnv xdg("XDG_DATA_HOME", "/data/elsewhere");
    EXPECT_EQ(os::user_data_dir(), fs::path("/data/elsewhere"));
  }
  for (const char* ignored : {"relative/data", "", static_cast<const char*>(nullptr)}) {
    const ScopedEnv xdg("XDG_DATA_HOME", ignored);
    EXPECT_EQ(os::user_data_dir(), fs::path("/home/someone/.local/share"));
  }
}

TEST(OsFolders, TempAndExecutableFolders) {
  const fs::path dir = fresh_dir("os-tmp");
  const ScopedEnv tmp("TMPDIR", dir.c_str());
  EXPECT_EQ(os::temp_dir(), dir);
  const auto exe = os::executable_dir();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(fs::exists(*exe / "vantorell_tests"));
}

fs::perms mode_of(const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::all; }

TEST(OsFolders, PrivateTempFolderIsTheRuntimeFolderElseOneNamedForTheUser) {
  const fs::path dir = fresh_dir("os-private-temp");
  const ScopedEnv tmp("TMPDIR", dir.c_str());
  {
    const ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1234");
    EXPECT_EQ(os::private_temp_dir("vantorell"), fs::path("/run/user/1234/vantorell"));
  }
  for (const char* ignored : {"relative/run", "", static_cast<const char*>(nullptr)}) {
    const ScopedEnv runtime("XDG_RUNTIME_DIR", ignored);
    EXPECT_EQ(os::private_temp_dir("vantorell"), dir / ("vantorell-" + std::to_string(::geteuid())));
  }
}

// Others can neither read the folder nor plant anything in it; what stands
// at its name and is not a folder of the user's own is refused, never used.
TEST(OsMakePrivateDir, CreatesOrClosesTheUsersFolderAndRefusesAnythingElse) {
  const fs::path dir = fresh_dir("os-private-dir");
  const fs::path made = dir / "parent" / "made";
  ASSERT_TRUE(os::make_private_dir(made));
  EXPECT_EQ(mode_of(made), fs::perms::owner_all);

  const fs::path open_one = dir / "open";
  fs::create_directory(open_one);
  fs::permissions(open_one, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec | fs::perms::others_write);
  ASSERT_TRUE(os::make_private_dir(open_one));
  EXPECT_EQ(mode_of(open_one), fs::perms::owner_all);

  const fs::path target = dir / "target";
  fs::create_directory(target);
  fs::permissions(target, fs::perms::all);
  fs::create_directory_symlink(target, dir / "link");
  write_text(dir / "file", "x");
  struct Case {
    fs::path path;
    std::string error;
  };
  const Case refused[] = {
      {dir / "link", "a symbolic link stands where the private folder belongs"},
      {dir / "file", "something that is not a folder stands where the private folder belongs"},
  };
  for (const auto& c : refused) {
    auto result = os::make_private_dir(c.path);
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error().text, c.error) << c.path;
  }
  EXPECT_EQ(mode_of(target), fs::perms::all);  // the link's target is left as it was
}

TEST(OsMakePrivateDir, RefusesAFolderOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
  const fs::path theirs = fresh_dir("os-private-dir-theirs") / "vantorell";
  fs::create_directory(theirs);
  fs::permissions(theirs, fs::perms::owner_all);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  auto result = os::make_private_dir(theirs);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "the folder belongs to another user");
}

TEST(OsCreatePrivateFile, MakesANew0600FileAndNeverOpensWhatIsThere) {
  const fs::path dir = fresh_dir("os-private-file");
  std::FILE* file = os::create_private_file(dir / "new");
  ASSERT_NE(file, nullptr);
  std::fputs("data", file);
  std::fclose(file);
  EXPECT_EQ(read_text(dir / "new"), "data");
  EXPECT_EQ(mode_of(dir / "new"), fs::perms::owner_read | fs::perms::owner_write);

  write_text(dir / "victim", "keep");
  fs::create_symlink(dir / "victim", dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  for (const char* name : {"new", "link", "dangling"}) {
    errno = 0;
    EXPECT_EQ(os::create_private_file(dir / name), nullptr) << name;
    EXPECT_EQ(errno, EEXIST) << name;
  }
  EXPECT_EQ(read_text(dir / "victim"), "keep");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(OsFindOnPath, FindsExecutablesInAbsoluteFoldersOnly) {
  const fs::path dir = fresh_dir("os-path");
  fs::create_directories(dir / "first");
  fs::create_directories(dir / "second");
  write_text(dir / "first" / "tool", "");  // not executable: passed over
  write_text(dir / "second" / "tool", "#!/bin/sh\n");
  fs::permissions(dir / "second" / "tool", fs::perms::owner_all);
  fs::create_directories(dir / "second" / "folder");
  const std::string path = "relative::" + (dir / "first").string() + ":" + (dir / "second").string();
  const ScopedEnv env("PATH", path.c_str());

  EXPECT_EQ(os::find_on_path("tool"), dir / "second" / "tool");
  EXPECT_EQ(os::find_on_path("folder"), std::nullopt);
  EXPECT_EQ(os::find_on_path("missing"), std::nullopt);
  EXPECT_EQ(os::find_on_path(""), std::nullopt);
  EXPECT_EQ(os::find_on_path((dir / "second" / "tool").string()), dir / "second" / "tool");
  EXPECT_EQ(os::find_on_path((dir / "first" / "tool").string()), std::nullopt);

  // The current folder is never searched, even when PATH names it.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir / "second");
  const ScopedEnv dot("PATH", ".:");
  EXPECT_EQ(os::find_on_path("tool"), std::nullopt);
  fs::current_path(cwd);
}

TEST(OsRunProcess, ExitCodesSignalsAndArguments) {
  // Arguments reach the child as they are, never through a shell.
  EXPECT_EQ(os::run_process("sh", {"-c", "test \"$1\" = 'a b;$(c)'", "sh", "a b;$(c)"}).value(), 0);
  EXPECT_EQ(os::run_process("sh", {"-c", "exit 3"}).value(), 3);
  // Standard input is the null device, so a child that reads it never waits.
  EXPECT_EQ(os::run_process("sh", {"-c", "test \"$(readlink /proc/$$/fd/0)\" = /dev/null"}).value(), 0);
  EXPECT_EQ(os::run_process("/bin/sh", {"-c", "exit 0"}).value(), 0);

  auto killed = os::run_process("sh", {"-c", "kill -TERM $$"});
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().text, "terminated by signal 15");

  for (const char* missing : {"vantorell-no-such-program", "/nonexistent/program"}) {
    auto r = os::run_process(missing, {});
    ASSERT_FALSE(r) << missing;
    EXPECT_EQ(r.error().text, "No such file or directory") << missing;
  }
}

TEST(OsRunProcess, QuietSendsOutputToTheNullDevice) {
  const fs::path dir = fresh_dir("os-run-quiet");
  const fs::path out = dir / "streams.txt";
  // The shell reports where its own standard output and error lead.
  const std::string script =
      "o=$(readlink /proc/$$/fd/1); e=$(readlink /proc/$$/fd/2); echo \"$o $e\" > '" + out.string() + "'";
  ASSERT_EQ(os::run_process("sh", {"-c", script}, true).value(), 0);
  EXPECT_EQ(read_text(out), "/dev/null /dev/null\n");
}

TEST(OsRunProcess, KeepsTheTailOfStandardErrorWithinItsBound) {
  // Far more than the pipe holds, so a parent that read only at the end
  // would wait for ever; only the last bytes are kept.
  auto run = os::run_process_keeping_stderr_tail(
      "sh", {"-c", "echo out; i=0; while [ $i -lt 2000 ]; do echo 'noise noise noise noise noise noise' >&2; "
                   "i=$((i+1)); done; printf 'the reason\\r\\n' >&2; exit 4"},
      256);
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(run.value().exit_code, 4);
  EXPECT_EQ(run.value().stderr_tail.size(), 256U);
  EXPECT_TRUE(run.value().stderr_tail.ends_with("noise\nthe reason\r\n")) << run.value().stderr_tail;

  auto silent = os::run_process_keeping_stderr_tail("sh", {"-c", "exit 0"}, 256);
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent.value().exit_code, 0);
  EXPECT_EQ(silent.value().stderr_tail, "");

  auto killed = os::run_process_keeping_stderr_tail("sh", {"-c", "echo dying >&2; kill -KILL $$"}, 256);
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().text, "terminated by signal 9");
  EXPECT_EQ(os::run_process_keeping_stderr_tail("vantorell-no-such-program", {}, 256).error().text,
            "No such file or directory");
  // A file that cannot be run: the exec's own error.
  const fs::path not_a_program = fs::path(::testing::TempDir()) / "os-test-not-executable";
  std::ofstream(not_a_program) << "#!/bin/sh\n";
  fs::permissions(not_a_program, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(os::run_process_keeping_stderr_tail(not_a_program, {}, 256).error().text, "Permission denied");
  fs::remove(not_a_program);
}

// Whether a process runs (a zombie waiting for its reaper has ended).
bool process_runs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const std::size_t after_name = line.rfind(')');
  return after_name != std::string::npos && line.compare(after_name, 3, ") Z") != 0;
}

TEST(OsRunProcess, AChildKeepingItsTailEndsWithTheProgram) {
  const fs::path pid_file = fs::path(::testing::TempDir()) / "os-test-tied-child.pid";
  fs::remove(pid_file);
  // A program that starts the child on a thread of its own, as an upload
  // does, and ends while the child still runs.
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    std::thread([&] {
      (void)os::run_process_keeping_stderr_tail(
          "sh", {"-c", "echo $$ > \"$0.new\" && mv \"$0.new\" \"$0\" && exec sleep 600", pid_file.string()}, 256);
    }).detach();
    for (int i = 0; i < 2000 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(program, &status, 0), program);
  std::ifstream in(pid_file);
  pid_t child = 0;
  ASSERT_TRUE(in >> child) << "the child never started";
  bool ended = false;
  for (int i = 0; i < 1000 && !ended; ++i) {
    ended = !process_runs(child);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended) ::kill(child, SIGKILL);
  EXPECT_TRUE(ended) << "the child outlived the program";
  fs::remove(pid_file);
}

}  // namespace

TEST(OsPathText, NamesPassAsTheirBytes) {
  // POSIX names are bytes: even one that is not UTF-8 survives the round trip.
  for (const std::string name : {"Zo\xc3\xab Test", "not \xff utf-8", ""}) {
    EXPECT_EQ(os::path_from_utf8(name).native(), name);
    EXPECT_EQ(os::path_to_utf8(os::path_from_utf8(name)), name);
  }
}

TEST(OsThreadWithStack, TheBodyRunsOnAThreadWithThatStack) {
  std::size_t stack = 0;
  const bool ran = os::run_on_thread_with_stack(8 * 1024 * 1024, "stack-test", [](void* out) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
    ASSERT_EQ(pthread_attr_getstacksize(&attributes, static_cast<std::size_t*>(out)), 0);
    pthread_attr_destroy(&attributes);
  }, &stack);
  ASSERT_TRUE(ran);
  EXPECT_GE(stack, 8U * 1024 * 1024);
}

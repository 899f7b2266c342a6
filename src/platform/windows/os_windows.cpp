// The OS services of the portable core on Win32: wide-character paths
// throughout, appends that stay whole across processes, child processes
// without a console window.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <string>

#include "core/os/os.hpp"
#include "platform/windows/command_line.hpp"
#include "platform/windows/win_text.hpp"

namespace vantorell::os {
namespace fs = std::filesystem;

namespace {

Error last_error() { return make_error(win::win32_error_text(GetLastError())); }

// Closes a kernel handle on destruction.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (valid()) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Status write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 30));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), chunk, &written, nullptr)) return last_error();
    bytes.remove_prefix(written);
  }
  return {};
}

// Reads a growing wide-string answer of a Win32 call that reports the size
// it needs (GetTempPathW, GetModuleFileNameW, SearchPathW).
template <typename Call>
std::optional<std::wstring> read_wide(Call call) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 8; ++attempt) {
    const DWORD length = call(buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::nullopt;
    if (length < buffer.size()) {
      buffer.resize(length);
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
  return std::nullopt;
}

std::optional<std::wstring> environment_value(const wchar_t* name) {
  const DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
  if (needed == 0) return std::nullopt;
  std::wstring value(needed, L'\0');
  const DWORD length = GetEnvironmentVariableW(name, value.data(), needed);
  if (length == 0 || length >= needed) return std::nullopt;
  value.resize(length);
  return value;
}

// The null device, inheritable by a child.
HANDLE open_null_device(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                     0, nullptr);
}

}  // namespace

fs::path path_from_utf8(std::string_view text) { return fs::path(win::to_utf16(text)); }

std::string path_to_utf8(const fs::path& path) { return win::to_utf8_lossy(path.native()); }

std::string error_text(const std::error_code& error) {
  if (error.category() == std::system_category()) return win::win32_error_text(static_cast<DWORD>(error.value()));
  return error.message();
}

void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Not ExitProcess: that would still run the program's static destructors
  // through the C runtime's exit notifications, and those join the blocking
  // pool, which may wait on an upload that never ends.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  ExitProcess(static_cast<UINT>(code));  // not reached
}

namespace {

struct ThreadJob {
  void (*body)(void*);
  void* data;
};

DWORD WINAPI run_thread_job(void* raw) {
  auto* job = static_cast<ThreadJob*>(raw);
  job->body(job->data);
  return 0;
}

// Names a thread for debuggers where the system can (Windows 10 1607 on).
void name_thread(HANDLE thread, const char* name) {
  using SetThreadDescriptionCall = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  const auto call = reinterpret_cast<SetThreadDescriptionCall>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
  if (call != nullptr) (void)call(thread, win::to_utf16(name).c_str());
}

}  // namespace

bool run_on_thread_with_stack(std::size_t stack_bytes, const char* name, void (*body)(void*), void* data) {
  ThreadJob job{body, data};
  // The size is the stack's reservation, as the program's own main thread
  // has it, rather than memory committed up front.
  Handle thread(CreateThread(nullptr, stack_bytes, run_thread_job, &job, STACK_SIZE_PARAM_IS_A_RESERVATION,
                             nullptr));
  if (!thread.valid()) return false;
  name_thread(thread.get(), name);
  WaitForSingleObject(thread.get(), INFINITE);
  return true;
}

Status append_line(const fs::path& file, std::string_view line) {
  // Append-only access makes every write land at the end of the file, so
  // whole lines from several threads and processes never overlap.
  Handle handle(CreateFileW(file.c_str(), FILE_APPEND_DATA, kShareAll, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle.valid()) return last_error();
  // Not every implementation makes append-only writes atomic against other
  // handles (Wine does not), so appenders also take turns on a lock. It
  // covers one byte far past any real data, so readers are never blocked.
  OVERLAPPED at{};
  at.Offset = 0xFFFFFFFEU;
  at.OffsetHigh = 0x7FFFFFFFU;
  const bool locked = LockFileEx(handle.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at) != FALSE;
  const Status written = write_all(handle.get(), line);
  if (locked) UnlockFileEx(handle.get(), 0, 1, 0, &at);
  return written;
}

void write_stderr(std::string_view text) {
  // A GUI program usually has no standard error: then this writes nothing.
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
  (void)write_all(error, text);
}

Result<std::vector<std::uint8_t>> read_file(const fs::path& path, std::uint64_t max_bytes) {
  // Backup semantics let a folder open too, so it is reported as a folder
  // rather than as a denied access.
  Handle handle(CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.valid()) return last_error();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle.get(), &info)) {
    // Pipes and devices have no file information.
    if (GetFileType(handle.get()) != FILE_TYPE_DISK) return make_error("Not a regular file");
    return last_error();
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return make_error("Is a directory");
  if (GetFileType(handle.get()) != FILE_TYPE_DISK) return make_error("Not a regular file");
  const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > max_bytes) return make_error("File too large");

  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - filled, 1U << 30));
    DWORD got = 0;
    if (!ReadFile(handle.get(), bytes.data() + filled, chunk, &got, nullptr)) return last_error();
    if (got == 0) break;  // the file shrank meanwhile
    filled += got;
  }
  bytes.resize(filled);
  return bytes;
}

namespace {

// The C runtime's error number nearest a Windows error of CreateFileW, as
// its own fopen would set it.
int errno_for(DWORD error) {
  switch (error) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    default:
      return EINVAL;
  }
}

}  // namespace

// The C runtime opens files without delete sharing, so that nothing could
// remove or rename a file (a recording, say) while it is open; opened here
// with every sharing, as a POSIX program's files are.
std::FILE* open_file(const fs::path& path, const char* mode) {
  const std::string_view text(mode);
  const bool update = text.find('+') != std::string_view::npos;
  const bool exclusive = text.find('x') != std::string_view::npos;
  DWORD access = 0;
  DWORD disposition = 0;
  int flags = text.find('b') != std::string_view::npos ? _O_BINARY : _O_TEXT;
  switch (text.empty() ? '\0' : text[0]) {
    case 'r':
      access = GENERIC_READ | (update ? GENERIC_WRITE : 0);
      disposition = OPEN_EXISTING;
      flags |= update ? 0 : _O_RDONLY;
      break;
    case 'w':
      access = GENERIC_WRITE | (update ? GENERIC_READ : 0);
      disposition = exclusive ? CREATE_NEW : CREATE_ALWAYS;
      break;
    case 'a':
      if (exclusive) break;
      access = GENERIC_WRITE | (update ? GENERIC_READ : 0);
      disposition = OPEN_ALWAYS;
      flags |= _O_APPEND;
      break;
    default:
      break;
  }
  if (disposition == 0) {
    errno = EINVAL;
    return nullptr;
  }
  HANDLE handle = CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    errno = errno_for(GetLastError());
    return nullptr;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
  if (fd < 0) {
    CloseHandle(handle);
    return nullptr;
  }
  std::string plain_mode(text);
  plain_mode.erase(std::remove(plain_mode.begin(), plain_mode.end(), 'x'), plain_mode.end());
  std::FILE* file = _fdopen(fd, plain_mode.c_str());
  if (file == nullptr) _close(fd);
  return file;
}

std::optional<fs::path> user_data_dir() {
  wchar_t* folder = nullptr;
  std::optional<fs::path> out;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &folder)) &&
      folder != nullptr && folder[0] != L'\0') {
    out = fs::path(folder);
  }
  CoTaskMemFree(folder);
  return out;
}

std::optional<fs::path> user_cache_dir() { return std::nullopt; }

// The per-user temporary folder is on disk.
bool is_memory_backed(const fs::path&) { return false; }

std::optional<fs::path> temp_dir() {
  auto folder = read_wide([](wchar_t* buffer, DWORD size) { return GetTempPathW(size, buffer); });
  if (!folder || folder->empty()) return std::nullopt;
  return fs::path(*folder);
}

// The per-user temporary folder (under the user's profile) is reachable by
// the user alone already.
std::optional<fs::path> private_temp_dir(std::string_view name) {
  auto temp = temp_dir();
  if (!temp) return std::nullopt;
  return *temp / fs::path(win::to_utf16(name));
}

Status make_private_dir(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return make_error(error_text(ec));
  return {};
}

std::FILE* create_private_file(const fs::path& path) { return open_file(path, "wbx"); }

std::optional<fs::path> executable_dir() {
  auto file = read_wide(
      [](wchar_t* buffer, DWORD size) { return GetModuleFileNameW(nullptr, buffer, size); });
  if (!file) return std::nullopt;
  return fs::path(*file).parent_path();
}

std::optional<fs::path> find_on_path(std::string_view name) {
  // Only the folders of PATH are searched: not the current folder, which a
  // plain search would try first and where anyone could plant a program.
  const auto search_path = environment_value(L"PATH");
  if (!search_path || name.empty()) return std::nullopt;
  const std::wstring wide_name = win::to_utf16(name);
  auto found = read_wide([&](wchar_t* buffer, DWORD size) {
    return SearchPathW(search_path->c_str(), wide_name.c_str(), L".exe", size, buffer, nullptr);
  });
  if (!found) return std::nullopt;
  return fs::path(*found);
}

namespace {

// The job that the program's helper processes run in. It is never closed:
// the system closes it when the program ends, however it ends, and then
// kills every process still in it. Null when it cannot be made.
HANDLE helpers_job() {
  static HANDLE job = [] {
    HANDLE made = CreateJobObjectW(nullptr, nullptr);
    if (made == nullptr) return HANDLE{nullptr};
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      CloseHandle(made);
      return HANDLE{nullptr};
    }
    return made;
  }();
  return job;
}

// Puts a process started suspended into the helpers' job and lets it run:
// it cannot start a process of its own before it is in the job, so its
// children are in it too. Where no job can be had (a job the program runs
// in forbids it), the helper runs all the same: its work matters more than
// its tidy end. A process that cannot be resumed is ended.
Status run_in_helpers_job(const PROCESS_INFORMATION& process) {
  if (HANDLE job = helpers_job(); job != nullptr) AssignProcessToJobObject(job, process.hProcess);
  if (ResumeThread(process.hThread) == static_cast<DWORD>(-1)) {
    Error why = last_error();
    TerminateProcess(process.hProcess, 1);
    return why;
  }
  return {};
}

// Whether a child is tied to the program's life (a helper that has no use
// once the program is gone) or left to live on.
enum class ChildLife { Free, EndsWithProgram };

// Starts `program` with the given standard streams and no console window.
Result<PROCESS_INFORMATION> start_process(const fs::path& program, const std::vector<std::string>& args,
                                          HANDLE input, HANDLE output, HANDLE error,
                                          ChildLife life = ChildLife::Free) {
  std::vector<std::wstring> wide_args;
  wide_args.reserve(args.size());
  for (const auto& arg : args) wide_args.push_back(win::to_utf16(arg));
  std::wstring command_line = win::build_command_line(program.native(), wide_args);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = error;

  PROCESS_INFORMATION process{};
  // The program is named on its own as well, so nothing on the command
  // line is taken for a program to search for.
  const bool tied = life == ChildLife::EndsWithProgram;
  const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | (tied ? CREATE_SUSPENDED : 0);
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                      &startup, &process)) {
    return last_error();
  }
  if (tied) {
    if (auto running = run_in_helpers_job(process); !running) {
      WaitForSingleObject(process.hProcess, INFINITE);
      CloseHandle(process.hThread);
      CloseHandle(process.hProcess);
      return running.error();
    }
  }
  return process;
}

Result<int> wait_for_exit(const PROCESS_INFORMATION& process) {
  Handle process_handle(process.hProcess);
  Handle thread_handle(process.hThread);
  if (WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0) return last_error();
  DWORD code = 0;
  if (!GetExitCodeProcess(process.hProcess, &code)) return last_error();
  return static_cast<int>(code);
}

// Reads `pipe` to its end, keeping the last `bound` bytes.
std::string read_tail(HANDLE pipe, std::size_t bound) {
  std::string tail;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    tail.append(buffer, got);
    if (tail.size() > bound) tail.erase(0, tail.size() - bound);
  }
  return tail;
}

}  // namespace

Result<int> run_process(const fs::path& program, const std::vector<std::string>& args, bool quiet) {
  Handle null_input(open_null_device(GENERIC_READ));
  Handle null_output(quiet ? open_null_device(GENERIC_WRITE) : nullptr);
  if (!null_input.valid() || (quiet && !null_output.valid())) return last_error();
  auto process = start_process(program, args, null_input.get(),
                               quiet ? null_output.get() : GetStdHandle(STD_OUTPUT_HANDLE),
                               quiet ? null_output.get() : GetStdHandle(STD_ERROR_HANDLE));
  if (!process) return process.error();
  return wait_for_exit(process.value());
}

Result<ProcessOutcome> run_process_keeping_stderr_tail(const fs::path& program, const std::vector<std::string>& args,
                                                       std::size_t tail_bytes) {
  Handle null_input(open_null_device(GENERIC_READ));
  Handle null_output(open_null_device(GENERIC_WRITE));
  if (!null_input.valid() || !null_output.valid()) return last_error();
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_raw = nullptr;
  HANDLE write_raw = nullptr;
  if (!CreatePipe(&read_raw, &write_raw, &inheritable, 0)) return last_error();
  Handle read_end(read_raw);
  auto write_end = std::make_unique<Handle>(write_raw);
  // Only the child's end is inherited.
  if (!SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0)) return last_error();
  auto process =
      start_process(program, args, null_input.get(), null_output.get(), write_end->get(), ChildLife::EndsWithProgram);
  if (!process) return process.error();
  write_end.reset();  // the child's copy is then the last one, so its end ends the read
  std::string tail = read_tail(read_end.get(), tail_bytes);
  auto exit_code = wait_for_exit(process.value());
  if (!exit_code) return exit_code.error();
  return ProcessOutcome{exit_code.value(), std::move(tail)};
}

}  // namespace vantorell::os

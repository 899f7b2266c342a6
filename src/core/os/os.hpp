#pragma once
// The few operating-system services the core needs, declared portably. Each
// platform implements them in its own folder (src/platform/posix,
// src/platform/windows), so the core itself includes no system header.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/result.hpp"

namespace vantorell::os {

// Paths as text. A path that comes from text (the page, the configuration, a
// log line) is made with path_from_utf8, and a path shown as text with
// path_to_utf8: on POSIX the bytes pass unchanged; on Windows the text is
// converted between UTF-8 and UTF-16 (the C runtime's code page would
// misread any name beyond ASCII), and what cannot be converted becomes
// U+FFFD.
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

// The display text of an error code in UTF-8. The C++ library's own text
// of a Windows system error comes in the ANSI code page (or not at all):
// there the system's message is read in UTF-16 and converted.
std::string error_text(const std::error_code& error);

// Ends the process at once with `code`, after the standard streams are
// flushed: threads that still run (capture, relay, upload, ffmpeg's wait)
// end with it, and no static object's destructor runs, so nothing can hold
// the exit up. The log needs no flush: each line is written when logged.
[[noreturn]] void end_process(int code);

// Runs `body` on a new thread with a stack of `stack_bytes`, named `name`
// where the system names threads, and waits for it to end. False when the
// thread cannot be started (then `body` has not run).
bool run_on_thread_with_stack(std::size_t stack_bytes, const char* name, void (*body)(void*), void* data);

// Appends `line` (already ending in '\n') to `file` in one write (O_APPEND,
// created 0600: only the user reads the log), so lines from several threads
// and processes stay whole. A link at `file` is not followed and anything but
// a regular file is refused.
Status append_line(const std::filesystem::path& file, std::string_view line);

// Writes `text` to the standard error stream in one write. A missing or
// closed stream (a pipe whose reader went away) is ignored and never ends the
// process.
void write_stderr(std::string_view text);

// Reads a regular file whole. Never blocks on a FIFO/device (opened
// non-blocking, then checked with fstat to be a regular file), refuses more
// than `max_bytes`. Errors carry the OS error's display text ("No such file or
// directory", "Is a directory", "Not a regular file", "File too large" ...),
// without the path; callers add context. A path holding a NUL character is
// refused ("Invalid argument") rather than cut short at the NUL.
Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// fopen that takes a path on every platform (wide on Windows). Null with
// errno set on failure.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);

// The user's per-user data folder (XDG rules on Linux: $XDG_DATA_HOME when
// absolute, else ~/.local/share; %LOCALAPPDATA% on Windows), or nothing.
std::optional<std::filesystem::path> user_data_dir();

// The user's per-user cache folder, on disk (XDG rules: $XDG_CACHE_HOME
// when absolute, else ~/.cache), or nothing. Nothing on Windows, where the
// per-user temporary folder already is the user's own and on disk, so no
// recording needs another place.
std::optional<std::filesystem::path> user_cache_dir();

// Whether `folder` lies on a file system held in memory (tmpfs, ramfs: the
// usual XDG_RUNTIME_DIR and often /tmp), whose files a restart loses and
// whose size comes out of the machine's memory. False when it cannot tell.
bool is_memory_backed(const std::filesystem::path& folder);

// The temporary folder (std::filesystem::temp_directory_path() on POSIX, also
// when the folder it names does not exist yet: its users create it), or
// nothing.
std::optional<std::filesystem::path> temp_dir();

// A per-user folder for files no other user may read or replace: on POSIX
// $XDG_RUNTIME_DIR/<name> when that variable is absolute, else
// <temporary folder>/<name>-<uid>; on Windows <per-user temporary
// folder>/<name>. Nothing when no such folder can be named.
std::optional<std::filesystem::path> private_temp_dir(std::string_view name);

// Makes `folder` (its missing parents as usual) a folder only the user can
// reach: created 0700, or an existing real folder of the user's own with its
// group and other bits taken away. A symbolic link, anything but a folder,
// or a folder another user owns is refused with a text that says why. On
// Windows the folder is created and used as it is.
Status make_private_dir(const std::filesystem::path& folder);

// Creates `path` as a new file only the user can read and write (0600),
// opened for writing; never opens an existing file or follows a link there
// (EEXIST). Null with errno set on failure.
std::FILE* create_private_file(const std::filesystem::path& path);

// The program's own folder (where the executable lies), or nothing.
std::optional<std::filesystem::path> executable_dir();

// Finds an executable by name on the search path (PATH), or nothing. A name
// with a folder part is taken as it is and only checked.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// Runs `program` with `args` (not through a shell), standard input from the
// null device, no console window (Windows), standard output and error
// inherited unless `quiet` (then null device), and waits for it. The exit
// code; an error when it cannot start or is killed by a signal ("terminated
// by signal N").
Result<int> run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                        bool quiet = true);

// How a child ended, with the last bytes of its standard error.
struct ProcessOutcome {
  int exit_code = 0;
  std::string stderr_tail;  // at most the bound asked for; older bytes are dropped
};

// Runs `program` like run_process with standard output to the null device,
// reading its standard error while it runs and keeping only the last
// `tail_bytes` of it, so a chatty child neither blocks on a full pipe nor
// fills memory. The child is a helper of the program's and ends with it,
// however the program ends: on Linux the kernel kills it when the calling
// thread ends (the parent-death signal), on Windows it runs in a job that
// kills it when the program's last handle to the job goes.
Result<ProcessOutcome> run_process_keeping_stderr_tail(const std::filesystem::path& program,
                                                       const std::vector<std::string>& args,
                                                       std::size_t tail_bytes);

}  // namespace vantorell::os

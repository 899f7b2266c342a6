#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/framework/app.hpp"
#include "core/log/log.hpp"
#include "core/result.hpp"

namespace vantorell::commands {

// The largest file read_file_bytes reads: the attachment limit the page
// applies (5 MiB), checked on the file's size before anything is read, so a
// wrong pick (a disk image, a video) costs neither time nor memory.
inline constexpr std::uint64_t kMaxReadBytes = 5ULL * 1024 * 1024;

// The file read whole and encoded in standard base64; "read {}: {}" on
// failure, including a path that is not a regular file, is larger than
// `max_bytes`, or (on Windows) begins with a separator without naming a drive.
Result<std::string> read_file_bytes(const std::string& path, std::uint64_t max_bytes = kMaxReadBytes);

// The kinds of file the window attaches, by extension (lower case), as its
// file chooser offers them.
inline constexpr std::string_view kAttachmentExtensions[] = {"txt", "md",   "pdf", "docx", "xlsx", "xls",
                                                             "csv", "json", "xml", "html", "htm",  "log"};

// Whether `path` names a kind of file the window attaches: the extension of
// its last part (after its last ".", in any case; a name without a dot
// counts whole), as the page judges a file's name.
bool is_attachment_path(std::string_view path);

// "read {path}: ..." for a path the window does not attach.
std::string not_an_attachment_text(std::string_view path);

// Whether `path` begins with a separator without naming a drive: on Windows
// every such form may reach something other than a local file before any
// check of the file could run: UNC ("\\host\share", "//host/share"),
// "\\?\UNC\...", the device namespaces ("\\.\...", "\??\...", which
// also names UNC shares and pipes) and a root of the current drive
// ("\x", "/x"). Only "\\?\C:\..." (a drive in the long form) begins with
// separators and names a drive. Drive paths ("C:\x", "C:/x") and relative
// paths begin with no separator.
bool is_rooted_off_drive_path(std::string_view path);

// Shows the log folder in the file manager.
Status open_log_dir(framework::App& app);

// The body of open_log_dir for a given folder: a folder that is not there
// answers why (the cause of its failed creation when there was one).
Status open_log_folder(framework::App& app, const log::LogFolder& folder);

std::string base64_encode(std::string_view bytes);

}  // namespace vantorell::commands

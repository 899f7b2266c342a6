#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/framework/app.hpp"
#include "core/log/log.hpp"
#include "core/result.hpp"

namespace vantorell::commands {

// The largest file read_file_bytes reads. The page refuses attachments over
// 5 MiB only after the read; this bound keeps a wrong pick (a disk image, a
// video) from filling memory, and keeps the base64 text far below what a JSON
// string holds.
inline constexpr std::uint64_t kMaxReadBytes = 256ULL * 1024 * 1024;

// The file read whole and encoded in standard base64; "read {}: {}" on
// failure, including a path that is not a regular file or is larger than
// `max_bytes`.
Result<std::string> read_file_bytes(const std::string& path, std::uint64_t max_bytes = kMaxReadBytes);

// Shows the log folder in the file manager.
Status open_log_dir(framework::App& app);

// The body of open_log_dir for a given folder: a folder that is not there
// answers why (the cause of its failed creation when there was one).
Status open_log_folder(framework::App& app, const log::LogFolder& folder);

std::string base64_encode(std::string_view bytes);

}  // namespace vantorell::commands

#pragma once
#include <string>

#include "core/framework/app.hpp"
#include "core/result.hpp"

namespace vantorell::commands {

// The file read whole and encoded in standard base64; "read {}: {}" on failure.
Result<std::string> read_file_bytes(const std::string& path);

// Shows the log folder in the file manager.
Status open_log_dir(framework::App& app);

std::string base64_encode(std::string_view bytes);

}  // namespace vantorell::commands

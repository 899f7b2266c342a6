#pragma once
#include <filesystem>
#include <optional>

namespace vantorell::framework {

// The user's per-user data folder as the operating-system layer finds it
// (on Linux by the XDG rules: $XDG_DATA_HOME when absolute, else
// ~/.local/share), or nothing when no home folder is known.
std::optional<std::filesystem::path> user_data_dir();

// The framework's application log folder: the user's data folder joined
// with the application identifier and "logs".
std::optional<std::filesystem::path> default_app_log_dir();

}  // namespace vantorell::framework

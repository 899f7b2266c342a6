#pragma once
// The operating-system layer under the core: the few calls whose form differs
// between platforms.
#include <cstdio>
#include <filesystem>

namespace vantorell::os {

// fopen that takes a path on every platform (wide on Windows). Null with
// errno set on failure.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);

}  // namespace vantorell::os

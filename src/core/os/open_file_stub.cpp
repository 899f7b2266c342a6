/*
 * Opens files by handing the path unconverted to fopen.
 */
#include <cstdio>

#include "core/os/os.hpp"

namespace vantorell::os {

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
  // Compiles only where native paths are char; the caller must fclose.
  return std::fopen(path.c_str(), mode);
}

}  // namespace vantorell::os

#pragma once
#include <cstdio>
#include <string_view>

namespace vantorell::audio {

// Writes one diagnostic line to the standard error stream in a single call,
// so lines of concurrent capture threads never interleave. stderr is
// unbuffered, so the line reaches the stream at once.
inline void print_stderr(std::string_view line) noexcept {
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace vantorell::audio

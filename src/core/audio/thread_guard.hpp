#pragma once
// The exception boundary of every thread the audio code starts and of every
// callback a C library calls into it. An exception must never leave either:
// out of a thread it ends the process, out of a C callback it unwinds through
// frames that cannot take it.
#include <fmt/format.h>

#include <exception>
#include <string_view>
#include <utility>

#include "core/audio/stderr_line.hpp"

namespace vantorell::audio {

// Writes "{what} failed: {reason}\n" to the standard error stream.
inline void report_failure(std::string_view what, std::string_view reason) noexcept {
  try {
    print_stderr(fmt::format("{} failed: {}\n", what, reason));
  } catch (...) {
    // Formatting needs memory; with none left the line goes out in parts.
    print_stderr(what);
    print_stderr(" failed\n");
  }
}

// Runs `body`; an exception that escapes it is reported as "{what} failed:
// {reason}" (e.g. "[scan] scan thread failed: ...") and swallowed. True when
// `body` returned normally.
template <class Body>
bool run_guarded(std::string_view what, Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
    return true;
  } catch (const std::exception& error) {
    report_failure(what, error.what());
  } catch (...) {
    report_failure(what, "unknown exception");
  }
  return false;
}

}  // namespace vantorell::audio

#pragma once
// The exception boundary of a callback that a C library calls (GLib,
// WebKit, a tray host): nothing may unwind into C. An escaping exception is
// written to standard error with the callback's tag and ends the callback
// the way a failure would.
#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace vantorell::framework {

// The text of the exception in flight; call only inside a catch block.
inline std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown exception";
  }
}

inline void log_escaped_exception(std::string_view tag, std::string_view where, std::string_view text) noexcept {
  try {
    fmt::print(stderr, "[{}] {} failed: {}\n", tag, where, text);
    std::fflush(stderr);
  } catch (...) {
    // Nothing is left to report with.
  }
}

// Runs `body`; returns the text of an exception that escaped it, after
// logging it as "[tag] where failed: text".
template <class Body>
std::optional<std::string> run_guarded(std::string_view tag, std::string_view where, Body&& body) noexcept {
  try {
    body();
    return std::nullopt;
  } catch (...) {
    std::string text;
    try {
      text = current_exception_text();
    } catch (...) {
      text = "unknown exception";
    }
    log_escaped_exception(tag, where, text);
    return text;
  }
}

}  // namespace vantorell::framework

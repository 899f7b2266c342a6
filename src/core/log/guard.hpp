#pragma once
// The exception boundary of every thread the program starts and of every
// callback a C library calls into it (GLib, WebKit, PulseAudio, a tray
// host). An exception must never leave either: out of a thread it ends the
// process, out of a C callback it unwinds through frames that cannot take it.
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/log/log.hpp"

namespace vantorell::log {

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

// Reports "{what} failed: {reason}" as a plain line: through `logger` when
// there is one, else to the standard error stream only.
void report_failure(std::string_view what, std::string_view reason, Logger* logger) noexcept;

// Runs `body`; an exception that escapes it is reported as "{what} failed:
// {reason}" (e.g. "[scan] scan thread failed: ...") and swallowed. The
// reason when `body` failed, nothing when it returned normally.
template <class Body>
std::optional<std::string> run_guarded(std::string_view what, Body&& body, Logger* logger) noexcept {
  try {
    std::forward<Body>(body)();
    return std::nullopt;
  } catch (...) {
    std::string reason;
    try {
      reason = current_exception_text();
    } catch (...) {
      reason = "unknown exception";
    }
    report_failure(what, reason, logger);
    return reason;
  }
}

}  // namespace vantorell::log

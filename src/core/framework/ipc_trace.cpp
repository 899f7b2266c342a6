/*
 * Writes the trace lines for page calls, with times taken from the installed process clock, or
 * counted from the first time asked for when that clock is absent or gives no value.
 */
#include "core/framework/ipc_trace.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace vantorell::framework {

namespace {

std::atomic<ProcessClock> g_process_clock{nullptr};

long long milliseconds_since_start() {
  // Without a clock, the first call measures from this very moment and reports about 0 ms.
  static const auto first_use = std::chrono::steady_clock::now();
  if (ProcessClock clock = g_process_clock.load(); clock != nullptr) {
    if (auto ms = clock()) return *ms;
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - first_use)
      .count();
}

}  // namespace

bool ipc_trace_enabled() {
  // Read once and kept, so a later change of the variable has no effect; only "1" turns the trace
  // on, not "true".
  static const bool enabled = [] {
    const char* value = std::getenv("VANTORELL_TRACE_IPC");
    return value != nullptr && std::strcmp(value, "1") == 0;
  }();
  return enabled;
}

void set_process_clock(ProcessClock clock) { g_process_clock.store(clock); }

void trace_page_script_started(log::Logger& logger) {
  if (!ipc_trace_enabled()) return;
  logger.write(fmt::format("[ipc] page-script-started +{}ms", milliseconds_since_start()), log::Console::Plain);
}

void trace_answer(log::Logger& logger, std::string_view command, const Error* error) {
  if (!ipc_trace_enabled()) return;
  if (error == nullptr) {
    logger.write(fmt::format("[ipc] {} ok", command), log::Console::Plain);
  } else {
    logger.write(fmt::format("[ipc] {} error: {}", command, error->text), log::Console::Plain);
  }
}

}  // namespace vantorell::framework

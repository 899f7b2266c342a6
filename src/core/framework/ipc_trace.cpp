#include "core/framework/ipc_trace.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vantorell::framework {

namespace {

std::atomic<ProcessClock> g_process_clock{nullptr};

long long milliseconds_since_start() {
  static const auto first_use = std::chrono::steady_clock::now();
  if (ProcessClock clock = g_process_clock.load(); clock != nullptr) {
    if (auto ms = clock()) return *ms;
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - first_use)
      .count();
}

}  // namespace

bool ipc_trace_enabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("VANTORELL_TRACE_IPC");
    return value != nullptr && std::strcmp(value, "1") == 0;
  }();
  return enabled;
}

void set_process_clock(ProcessClock clock) { g_process_clock.store(clock); }

void trace_page_script_started() {
  static std::atomic<bool> printed{false};
  if (!ipc_trace_enabled() || printed.exchange(true)) return;
  fmt::print(stderr, "[ipc] page-script-started +{}ms\n", milliseconds_since_start());
  std::fflush(stderr);
}

void trace_answer(std::string_view command, const Error* error) {
  if (!ipc_trace_enabled()) return;
  if (error == nullptr) {
    fmt::print(stderr, "[ipc] {} ok\n", command);
  } else {
    fmt::print(stderr, "[ipc] {} error: {}\n", command, error->text);
  }
  std::fflush(stderr);
}

}  // namespace vantorell::framework

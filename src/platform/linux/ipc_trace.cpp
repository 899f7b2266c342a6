#include "platform/linux/ipc_trace.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

namespace vantorell::gtk {

namespace {

// Milliseconds since the kernel started this process, so that the figure
// includes loading and linking the program, not only the time since main().
long long milliseconds_since_process_start() {
  std::ifstream stat("/proc/self/stat");
  std::string line;
  if (!std::getline(stat, line)) return -1;
  // The command name in field 2 may contain spaces; fields are counted after
  // its closing parenthesis. Field 22 is the start time in clock ticks.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  for (int index = 3; index <= 22 && fields >> field; ++index) {
    if (index == 22) {
      const long ticks_per_second = sysconf(_SC_CLK_TCK);
      timespec now{};
      if (ticks_per_second <= 0 || clock_gettime(CLOCK_BOOTTIME, &now) != 0) return -1;
      long long start_ticks = 0;
      const auto parsed = std::from_chars(field.data(), field.data() + field.size(), start_ticks);
      if (parsed.ec != std::errc{}) return -1;
      const long long start_ms = start_ticks * 1000 / ticks_per_second;
      const long long now_ms = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
      return now_ms - start_ms;
    }
  }
  return -1;
}

}  // namespace

bool ipc_trace_enabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("VANTORELL_TRACE_IPC");
    return value != nullptr && std::strcmp(value, "1") == 0;
  }();
  return enabled;
}

void trace_page_script_started() {
  static std::atomic<bool> printed{false};
  if (!ipc_trace_enabled() || printed.exchange(true)) return;
  fmt::print(stderr, "[ipc] page-script-started +{}ms\n", milliseconds_since_process_start());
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

}  // namespace vantorell::gtk

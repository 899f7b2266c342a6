#include "app/process_clock.hpp"

#include <unistd.h>

#include <charconv>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

namespace vantorell::app {

std::optional<long long> milliseconds_since_process_start() {
  std::ifstream stat("/proc/self/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // The command name in field 2 may contain spaces; fields are counted after
  // its closing parenthesis. Field 22 is the start time in clock ticks.
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 > line.size()) return std::nullopt;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  for (int index = 3; index <= 22 && fields >> field; ++index) {
    if (index != 22) continue;
    const long ticks_per_second = sysconf(_SC_CLK_TCK);
    timespec now{};
    if (ticks_per_second <= 0 || clock_gettime(CLOCK_BOOTTIME, &now) != 0) return std::nullopt;
    long long start_ticks = 0;
    const auto parsed = std::from_chars(field.data(), field.data() + field.size(), start_ticks);
    if (parsed.ec != std::errc{}) return std::nullopt;
    const long long start_ms = start_ticks * 1000 / ticks_per_second;
    const long long now_ms = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    return now_ms - start_ms;
  }
  return std::nullopt;
}

}  // namespace vantorell::app

#pragma once
#include <optional>

namespace vantorell::app {

// Milliseconds since the kernel started this process, so that a start-up
// figure includes loading and linking the program, not only the time since
// main(); nothing when the system does not say.
std::optional<long long> milliseconds_since_process_start();

}  // namespace vantorell::app

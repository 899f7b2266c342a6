#pragma once
// An opt-in trace of the page's calls for tests and benchmarks: with
// VANTORELL_TRACE_IPC=1 every answered call prints one line on standard
// error, and the first call also says how long after the process started the
// page's script began to talk to the native side. Silent otherwise.
#include <optional>
#include <string_view>

#include "core/result.hpp"

namespace vantorell::framework {

bool ipc_trace_enabled();

// Milliseconds since the process started, as the platform knows it (set by
// the program's entry); without one the trace counts from the first use of
// the trace.
using ProcessClock = std::optional<long long> (*)();
void set_process_clock(ProcessClock clock);

// Prints "[ipc] page-script-started +{ms}ms" the first time it is called.
void trace_page_script_started();

// Prints "[ipc] {command} ok" or "[ipc] {command} error: {text}".
void trace_answer(std::string_view command, const Error* error);

}  // namespace vantorell::framework

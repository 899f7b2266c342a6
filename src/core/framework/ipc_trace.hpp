#pragma once
// An opt-in trace of the page's calls for tests and benchmarks: with
// VANTORELL_TRACE_IPC=1 every answered call writes one plain line to the
// application's log, and the first call also says how long after the process started the
// page's script began to talk to the native side. Silent otherwise.
#include <optional>
#include <string_view>

#include "core/log/log.hpp"
#include "core/result.hpp"

namespace vantorell::framework {

bool ipc_trace_enabled();

// Milliseconds since the process started, as the platform knows it (set by
// the program's entry); without one the trace counts from the first use of
// the trace.
using ProcessClock = std::optional<long long> (*)();
void set_process_clock(ProcessClock clock);

// Writes "[ipc] page-script-started +{ms}ms" (the caller says when: once).
void trace_page_script_started(log::Logger& logger);

// Writes "[ipc] {command} ok" or "[ipc] {command} error: {text}".
void trace_answer(log::Logger& logger, std::string_view command, const Error* error);

}  // namespace vantorell::framework

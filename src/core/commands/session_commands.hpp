#pragma once
// The bodies of the asynchronous commands. They run on the worker pool.
#include "core/commands/dispatch.hpp"

namespace vantorell::commands {

void run_start_coaching(CommandCall call);
void run_stop_coaching(CommandCall call);
void run_upload_session(CommandCall call);

}  // namespace vantorell::commands

#pragma once
// The program's command handler, which the program installs on its
// application (App::set_command_handler), and the table it answers from.
#include <span>

#include "core/framework/command.hpp"
#include "core/ipc/args.hpp"

namespace vantorell::commands {

using framework::CommandCall;

// Recognises the program's eleven commands. Returns false (without touching
// the call) for any other name; otherwise answers a synchronous command on
// the calling thread, or hands an asynchronous one to the worker pool, and
// returns true.
bool dispatch_command(CommandCall& call);

// Every command dispatch_command answers, in the table's order.
std::span<const ipc::CommandShape> command_shapes();

}  // namespace vantorell::commands

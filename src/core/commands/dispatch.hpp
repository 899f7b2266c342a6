#pragma once
// The program's command handler, which each entry point installs on its
// application (App::set_command_handler) for its own Program, and the
// table it answers from.
#include <span>

#include "core/framework/command.hpp"
#include "core/ipc/args.hpp"
#include "core/program/program.hpp"

namespace vantorell::commands {

// A call as a command body receives it: the framework's call and the
// program it runs in.
struct CommandCall : framework::CommandCall {
  CommandCall(framework::CommandCall&& call, Program& in) : framework::CommandCall(std::move(call)), program(&in) {}
  Program* program;
  // A coaching start's place among starts and stops, taken when the call
  // arrived.
  session::Session::Ticket start_ticket;
};

// Recognises the program's eleven commands. Returns false (without touching
// the call) for any other name; otherwise answers a synchronous command on
// the calling thread, or hands an asynchronous one to `program`'s worker
// pool, and returns true.
bool dispatch_command(Program& program, framework::CommandCall& call);

// dispatch_command bound to `program`, which must outlive the application
// it is installed on (or at least every call made through it).
framework::CommandHandler command_handler(Program& program);

// Every command dispatch_command answers, in the table's order.
std::span<const ipc::CommandShape> command_shapes();

}  // namespace vantorell::commands

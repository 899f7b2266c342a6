#pragma once
#include <string>

#include "core/framework/invoke.hpp"

namespace vantorell::commands {

// One call of a program command, as the framework delivers it.
struct CommandCall {
  std::string name;
  framework::Payload args;
  framework::AppHandle app;
  framework::Responder respond;
};

// Recognises the program's eleven commands. Returns false (without touching
// the call) for any other name; otherwise answers a synchronous command on
// the calling thread, or hands an asynchronous one to the worker pool, and
// returns true.
bool dispatch_command(CommandCall& call);

}  // namespace vantorell::commands

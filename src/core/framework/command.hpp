#pragma once
// The program's commands as the framework sees them: one handler that the
// program installs, as a web-view library binds its commands, and that gets
// every call the framework does not answer itself.
#include <functional>
#include <memory>
#include <string>

#include "core/ipc/call.hpp"

namespace vantorell::framework {

class App;
using AppHandle = std::shared_ptr<App>;

// One call of a program command, as the framework delivers it.
struct CommandCall {
  std::string name;
  ipc::Payload args;
  AppHandle app;
  ipc::Responder respond;
};

// Returns false, without touching the call, for a name it does not know;
// otherwise takes the call, answers it exactly once (now or later, from any
// thread) and returns true.
using CommandHandler = std::function<bool(CommandCall&)>;

}  // namespace vantorell::framework

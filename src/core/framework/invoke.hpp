#pragma once
// Page-to-native calls. A backend turns each message of the page into an
// InvokeRequest and hands it to invoke(), which routes it to a framework
// command (names starting with "plugin:", checked against the window's
// capability) or to the command handler that the program installed on the
// application.
#include <span>
#include <string>

#include "core/framework/app.hpp"
#include "core/ipc/args.hpp"
#include "core/ipc/call.hpp"
#include "core/result.hpp"

namespace vantorell::framework {

using ipc::kAppOrigin;
using ipc::kAppPageUrl;
using ipc::kAppScheme;
using ipc::kMainWindowLabel;
using ipc::Payload;
using ipc::Responder;

struct InvokeRequest {
  std::string command;
  Payload args;
  std::string window_label;  // the window the calling page lives in
  std::string origin;        // scheme://host[:port] of the calling page
};

// Routes one call: a framework command runs when the capability grants it
// to the calling window and origin, a program command only for the
// application's own page in its own window.

void invoke(const AppHandle& app, InvokeRequest request, Responder respond);

// The framework's own commands that it answers (a granted name missing here
// is answered "Command NAME not found").
std::span<const ipc::CommandShape> framework_command_shapes();

}  // namespace vantorell::framework

/*
 * Answers the page's calls by routing each to one of two places. invoke() settles whether the
 * request comes from the application's own origin and main window, then sends names starting with
 * "plugin:" through the capability check to a table built at compile time, and other names to the
 * program's command handler. A table entry pairs a command's shape with a runner; with_args and
 * window_op make runners that read the arguments or find the calling window before the real work.
 * Failures come back as Result errors, which go to the page through the same responder as values.
 */
#include "core/framework/invoke.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <tuple>

#include "core/framework/acl.hpp"
#include "core/framework/context.hpp"
#include "core/ipc/contract.hpp"

namespace vantorell::framework {
namespace json = boost::json;

namespace {

// Success has no value to report, so the page gets JSON null; a failed status passes its error on.
Result<json::value> done(const Status& status) {
  if (!status) return status.error();
  return json::value(nullptr);
}

Result<json::value> not_found(const InvokeRequest& request) {
  return Error{fmt::format("Command {} not found", request.command)};
}

// ---- the framework's commands ------------------------------------------------

struct EventArgs {
  std::string event;
};
constexpr std::tuple kListenArgs{ipc::arg(ipc::key::kEvent, &EventArgs::event)};

struct UnlistenArgs {
  std::string event;
  std::int64_t event_id = 0;
};
constexpr std::tuple kUnlistenArgs{ipc::arg(ipc::key::kEvent, &UnlistenArgs::event),
                                   ipc::arg(ipc::key::kEventId, &UnlistenArgs::event_id)};

struct SizeArgs {
  double width = 0;
  double height = 0;
};
constexpr std::tuple kSizeArgs{ipc::arg(ipc::key::kWidth, &SizeArgs::width),
                               ipc::arg(ipc::key::kHeight, &SizeArgs::height)};

struct UrlArgs {
  std::string url;
};
constexpr std::tuple kOpenUrlArgs{ipc::arg(ipc::key::kUrl, &UrlArgs::url)};

Result<json::value> version(App&, const InvokeRequest&) { return json::value(kVersion); }
Result<json::value> name(App&, const InvokeRequest&) { return json::value(kProductName); }
Result<json::value> identifier(App&, const InvokeRequest&) { return json::value(kIdentifier); }

// Ids go out as signed integers, the form that comes back in "eventId".
Result<json::value> listen(App& app, EventArgs args) {
  return json::value(static_cast<std::int64_t>(app.listeners().listen(args.event)));
}

Result<json::value> unlisten(App& app, UnlistenArgs args) {
  // Ids start at 1, so zero or less can't name a listener; the check also keeps -1 from becoming a
  // huge unsigned id in the cast.
  if (args.event_id > 0) app.listeners().unlisten(args.event, static_cast<std::uint64_t>(args.event_id));
  return json::value(nullptr);
}

Result<json::value> open_url(App& app, UrlArgs args) {
  // The address is checked before take_user_press is called, so a url outside the scope is refused
  // without asking for a press.
  if (!opener_scope_allows(args.url)) return Error{fmt::format("Not allowed to open url {}", args.url)};
  // A script alone could hand the system's browser an address that carries
  // whatever it read; a person's click or key press must have just come.
  if (!app.take_user_press()) {
    return Error{fmt::format("Not allowed to open url {}: no click or key press in the window came just before",
                             args.url)};
  }
  return done(app.open_with_default_handler(args.url));
}

// A window operation acts on the calling window, which must still be open.
Window* calling_window(App& app, const InvokeRequest& request) { return app.window(request.window_label); }

Error window_not_found(const InvokeRequest& request) {
  return Error{fmt::format("window not found: {}", request.window_label)};
}

// The operation is a template argument, so window_op<&Window::hide> is a plain function whose
// address fits Runner.
template <Status (Window::*Op)()>
Result<json::value> window_op(App& app, const InvokeRequest& request) {
  Window* window = calling_window(app, request);
  if (window == nullptr) return window_not_found(request);
  return done((window->*Op)());
}

Result<json::value> is_visible(App& app, const InvokeRequest& request) {
  Window* window = calling_window(app, request);
  if (window == nullptr) return window_not_found(request);
  return json::value(window->is_visible());
}

// Reads its arguments itself because it also needs the request's window label, while with_args
// passes a body only the app and the parsed struct. A missing window is therefore reported before
// bad arguments.
Result<json::value> set_size(App& app, const InvokeRequest& request) {
  Window* window = calling_window(app, request);
  if (window == nullptr) return window_not_found(request);
  auto size = ipc::read_args(ipc::ArgReader(request.command, request.args), kSizeArgs);
  if (!size) return size.error();
  // Zero is refused as well: 800 by 0 ends here and never reaches the window.
  if (size->width <= 0 || size->height <= 0) return Error{"window size must be positive"};
  return done(window->set_size(size->width, size->height));
}

// ---- the table -----------------------------------------------------------------

using Runner = Result<json::value> (*)(App&, const InvokeRequest&);

// The shape serves the contract check and the lookup by name, while run does the work. Nothing
// ties the two together for set_size, so its entry and its own read must both keep using
// kSizeArgs.
struct FrameworkCommand {
  ipc::CommandShape shape;
  Runner run;
};

// Adapts a body that takes a parsed struct to the Runner signature. List fixes the struct at
// compile time; when reading fails, the body doesn't run and the reader's error is the answer.
template <const auto& List, auto Body>
Result<json::value> with_args(App& app, const InvokeRequest& request) {
  auto args = ipc::read_args(ipc::ArgReader(request.command, request.args), List);
  if (!args) return args.error();
  return Body(app, std::move(args.value()));
}

constexpr std::array kFrameworkCommands{
    FrameworkCommand{{ipc::command::kPluginAppVersion, {}}, version},
    FrameworkCommand{{ipc::command::kPluginAppName, {}}, name},
    FrameworkCommand{{ipc::command::kPluginAppIdentifier, {}}, identifier},
    FrameworkCommand{{ipc::command::kPluginEventListen, ipc::kArgShapes<kListenArgs>}, with_args<kListenArgs, listen>},
    FrameworkCommand{{ipc::command::kPluginEventUnlisten, ipc::kArgShapes<kUnlistenArgs>}, with_args<kUnlistenArgs, unlisten>},
    FrameworkCommand{{ipc::command::kPluginWindowHide, {}}, window_op<&Window::hide>},
    FrameworkCommand{{ipc::command::kPluginWindowShow, {}}, window_op<&Window::show>},
    FrameworkCommand{{ipc::command::kPluginWindowMinimize, {}}, window_op<&Window::minimize>},
    FrameworkCommand{{ipc::command::kPluginWindowSetFocus, {}}, window_op<&Window::set_focus>},
    FrameworkCommand{{ipc::command::kPluginWindowStartDragging, {}}, window_op<&Window::start_dragging>},
    FrameworkCommand{{ipc::command::kPluginWindowIsVisible, {}}, is_visible},
    FrameworkCommand{{ipc::command::kPluginWindowSetSize, ipc::kArgShapes<kSizeArgs>}, set_size},
    FrameworkCommand{{ipc::command::kPluginOpenerOpenUrl, ipc::kArgShapes<kOpenUrlArgs>}, with_args<kOpenUrlArgs, open_url>},
};

// Copies the shapes out of the table at compile time, giving the contract check and
// framework_command_shapes() a contiguous array of shapes alone. Its static storage keeps the
// returned span valid.
constexpr std::array kFrameworkCommandShapes = [] {
  std::array<ipc::CommandShape, kFrameworkCommands.size()> shapes{};
  for (std::size_t i = 0; i < kFrameworkCommands.size(); ++i) shapes[i] = kFrameworkCommands[i].shape;
  return shapes;
}();

// The page calls these commands as the contract states them (contract.json).
static_assert(ipc::same_commands(kFrameworkCommandShapes, ipc::contract::kFrameworkCommands),
              "the framework's command table differs from the page-native contract in src/core/ipc/contract.json");

// A granted command that the framework does not implement is unknown.
Result<json::value> framework_command(App& app, const InvokeRequest& request) {
  const auto* command =
      std::find_if(kFrameworkCommands.begin(), kFrameworkCommands.end(),
                   [&](const FrameworkCommand& c) { return c.shape.name == request.command; });
  if (command != kFrameworkCommands.end()) return command->run(app, request);
  // Any window operation, known or not, needs its window first.
  if (request.command.starts_with("plugin:window|") && calling_window(app, request) == nullptr) {
    // For example, "plugin:window|foo" gets this error when its window is gone, and "Command
    // plugin:window|foo not found" when the window is open.
    return window_not_found(request);
  }
  return not_found(request);
}

// The prefix alone decides, so an unimplemented "plugin:" name never falls through to the
// program's handler.
bool is_framework_command(std::string_view name) { return name.starts_with("plugin:"); }

}  // namespace

std::span<const ipc::CommandShape> framework_command_shapes() { return kFrameworkCommandShapes; }

void invoke(const AppHandle& app, InvokeRequest request, Responder respond) {
  const bool own_origin = app->is_own_origin(request.origin);
  const bool own_content = own_origin && request.window_label == kMainWindowLabel;
  if (is_framework_command(request.command)) {
    // The capability is written for the application's own origin, whichever
    // address the backend serves it under; any other page counts as none.
    if (!acl_allows(request.command, request.window_label, own_origin ? kAppOrigin : "")) {
      respond(Error{fmt::format("Command {} not allowed by ACL", request.command)});
      return;
    }
    respond(framework_command(*app, request));
    return;
  }
  // The program's own commands need no grant, but only the application's
  // own page in its own window may call them.
  if (!own_content) {
    respond(Error{fmt::format("Command {} not allowed by ACL", request.command)});
    return;
  }
  // The command and arguments are moved out of the request here, so the code below takes the name
  // and the responder from call.
  CommandCall call{std::move(request.command), std::move(request.args), app, std::move(respond)};
  const CommandHandler& handler = app->command_handler();
  // A handler that returns false must leave call.respond usable, since the not-found answer goes
  // out through it. Having no handler installed ends the same way.
  if (!handler || !handler(call)) {
    call.respond(Error{fmt::format("Command {} not found", call.name)});
  }
}

}  // namespace vantorell::framework

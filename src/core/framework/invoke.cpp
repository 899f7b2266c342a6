#include "core/framework/invoke.hpp"

#include <fmt/format.h>

#include "core/commands/args.hpp"
#include "core/commands/dispatch.hpp"
#include "core/framework/acl.hpp"
#include "core/framework/context.hpp"

namespace vantorell::framework {
namespace json = boost::json;

namespace {

using commands::ArgReader;

Result<json::value> done(const Status& status) {
  if (!status) return status.error();
  return json::value(nullptr);
}

Result<double> read_number(const std::string& command, const Payload& args, const std::string& key) {
  const auto* object = std::get_if<json::value>(&args);
  const json::value* v = object != nullptr && object->is_object() ? object->get_object().if_contains(key) : nullptr;
  if (v == nullptr) {
    return Error{fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                             command, command, key)};
  }
  if (!v->is_number()) {
    return Error{fmt::format("invalid args `{}` for command `{}`: {}", key, command,
                             commands::type_error(*v, "f64"))};
  }
  return v->to_number<double>();
}

Result<json::value> window_command(App& app, const InvokeRequest& request, std::string_view op) {
  Window* window = app.window(request.window_label);
  if (window == nullptr) return Error{fmt::format("window not found: {}", request.window_label)};
  if (op == "hide") return done(window->hide());
  if (op == "show") return done(window->show());
  if (op == "minimize") return done(window->minimize());
  if (op == "set_focus") return done(window->set_focus());
  if (op == "start_dragging") return done(window->start_dragging());
  if (op == "is_visible") return json::value(window->is_visible());
  if (op == "set_size") {
    auto width = read_number(request.command, request.args, "width");
    if (!width) return width.error();
    auto height = read_number(request.command, request.args, "height");
    if (!height) return height.error();
    if (width.value() <= 0 || height.value() <= 0) return Error{"window size must be positive"};
    return done(window->set_size(width.value(), height.value()));
  }
  return Error{fmt::format("Command {} not found", request.command)};
}

Result<json::value> event_command(App& app, const InvokeRequest& request, std::string_view op) {
  const ArgReader args(request.command, request.args);
  auto event = args.required_text("event");
  if (!event) return event.error();
  // Ids go out as signed integers, the form that comes back in "eventId".
  if (op == "listen") return json::value(static_cast<std::int64_t>(app.listeners().listen(event.value())));
  auto id = args.integer("eventId");
  if (!id) return id.error();
  if (id.value() > 0) app.listeners().unlisten(event.value(), static_cast<std::uint64_t>(id.value()));
  return json::value(nullptr);
}

Result<json::value> opener_command(App& app, const InvokeRequest& request) {
  const ArgReader args(request.command, request.args);
  auto url = args.required_text("url");
  if (!url) return url.error();
  if (!opener_scope_allows(url.value())) return Error{fmt::format("Not allowed to open url {}", url.value())};
  return done(app.open_with_default_handler(url.value()));
}

Result<json::value> framework_command(App& app, const InvokeRequest& request) {
  const std::string_view name = request.command;
  const auto bar = name.find('|');
  const std::string_view area = name.substr(0, bar);
  const std::string_view op = bar == std::string_view::npos ? "" : name.substr(bar + 1);
  if (area == "plugin:app") {
    if (op == "version") return json::value(kVersion);
    if (op == "name") return json::value(kProductName);
    if (op == "identifier") return json::value(kIdentifier);
  } else if (area == "plugin:event" && (op == "listen" || op == "unlisten")) {
    return event_command(app, request, op);
  } else if (area == "plugin:window") {
    return window_command(app, request, op);
  } else if (area == "plugin:opener" && op == "open_url") {
    return opener_command(app, request);
  }
  return Error{fmt::format("Command {} not found", request.command)};
}

bool is_framework_command(std::string_view name) { return name.starts_with("plugin:"); }

}  // namespace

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
  commands::CommandCall call{std::move(request.command), std::move(request.args), app, std::move(respond)};
  if (!commands::dispatch_command(call)) {
    call.respond(Error{fmt::format("Command {} not found", call.name)});
  }
}

}  // namespace vantorell::framework

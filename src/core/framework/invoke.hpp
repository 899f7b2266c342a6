#pragma once
// Page-to-native calls. A backend turns each message of the page into an
// InvokeRequest and hands it to invoke(), which routes it to a framework
// command (names starting with "plugin:", checked against the window's
// capability) or to the program's own dispatch_command.
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "core/framework/app.hpp"
#include "core/result.hpp"

namespace vantorell::framework {

// The custom scheme and origin that the embedded assets are served under
// where the backend can register a scheme of its own (App::origin() says
// which origin a backend really serves).
inline constexpr const char* kAppScheme = "vantorell";
inline constexpr const char* kAppOrigin = "vantorell://localhost";
inline constexpr const char* kAppPageUrl = "vantorell://localhost/index.html";
inline constexpr const char* kMainWindowLabel = "overlay";

// A call's arguments: a JSON object, or a raw byte payload.
using Payload = std::variant<boost::json::value, std::vector<std::uint8_t>>;

// Answers one call. Called exactly once, from any thread.
using Responder = std::function<void(Result<boost::json::value>)>;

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

}  // namespace vantorell::framework

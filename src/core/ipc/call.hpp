#pragma once
// What a page call carries from the framework into a command: its arguments
// and the responder that answers it, and the application's own origin and
// window that may call the program's commands. The framework and the
// program's commands both stand on this; neither needs the other for it.
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace vantorell::ipc {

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

}  // namespace vantorell::ipc

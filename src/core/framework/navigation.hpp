#pragma once
// Where a window may go: it stays on the application's own origin. A link
// to the outside that the user clicked opens in the system's default handler
// instead; anything else (file:, data:, other schemes, scripted navigations
// to the outside) goes nowhere.
#include <optional>
#include <string>
#include <string_view>

namespace vantorell::framework {

enum class NavigationVerdict { Allow, OpenExternally, Ignore };

// "scheme://host[:port]" of an absolute URI, scheme and host lower-cased,
// or "" when it has no host.
std::string origin_of(std::string_view uri);

NavigationVerdict judge_navigation(std::string_view uri, bool user_gesture, std::string_view app_origin);

// The key of the asset table that `uri` names when it belongs to
// `app_origin`: its decoded path, "/" for none. Nothing for another origin.
std::optional<std::string> asset_key_for(std::string_view uri, std::string_view app_origin);

}  // namespace vantorell::framework

#pragma once
// Where the window may go: it stays on the application's own origin. A link
// to the outside that the user clicked opens in the system's default handler
// instead; anything else (file:, data:, other schemes, scripted navigations
// to the outside) goes nowhere.
#include <string>
#include <string_view>

namespace vantorell::gtk {

enum class NavigationVerdict { Allow, OpenExternally, Ignore };

NavigationVerdict judge_navigation(std::string_view uri, bool user_gesture);

// "scheme://host[:port]" of an absolute URI, or "" when it has none.
std::string origin_of(std::string_view uri);

}  // namespace vantorell::gtk

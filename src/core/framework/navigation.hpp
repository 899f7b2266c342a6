#pragma once
// Where a window may go: it stays on the pages of the application's own
// origin. An http or https link that the user clicked opens in the system's
// default handler instead; anything else (another path of the own origin,
// file:, data:, other schemes, scripted navigations to the outside) goes
// nowhere.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vantorell::framework {

enum class NavigationVerdict { Allow, OpenExternally, Ignore };

// "scheme://host[:port]" of an absolute URI, scheme and host lower-cased,
// or "" when it has no host.
std::string origin_of(std::string_view uri);

// `is_page` tells whether a key of the asset table (see asset_key_for) is a
// page that the window may show.
using PagePredicate = std::function<bool(std::string_view key)>;
NavigationVerdict judge_navigation(std::string_view uri, bool user_gesture, std::string_view app_origin,
                                   const PagePredicate& is_page);

// The key of the asset table that `uri` names when it belongs to
// `app_origin`: its decoded path, "/" for none. Nothing for another origin.
std::optional<std::string> asset_key_for(std::string_view uri, std::string_view app_origin);

}  // namespace vantorell::framework

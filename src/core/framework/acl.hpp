#pragma once
// The window's capability: which framework commands the page in `overlay`
// may call, and which URLs the opener may open.
#include <span>
#include <string_view>

namespace vantorell::framework {

// True when the framework command (a "plugin:AREA|NAME" name) is granted to
// this window for content of this origin.
bool acl_allows(std::string_view command, std::string_view window_label, std::string_view origin);

// The opener's URL scope: "mailto:*", "tel:*", "http://*", "https://*".
bool opener_scope_allows(std::string_view url);

// The distinct framework commands granted to the window, sorted.
std::span<const std::string_view> granted_commands();

// The capability's grants as listed, a command granted twice appearing twice.
std::span<const std::string_view> capability_grants();

}  // namespace vantorell::framework

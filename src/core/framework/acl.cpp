#include "core/framework/acl.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "core/framework/invoke.hpp"

namespace vantorell::framework {
namespace {

// The framework's default permission sets of each area, the opener's
// default set, and six window operations granted besides, in the order the
// capability lists them. The events set and the version command reach the
// window through two grants each (the default set of everything, then the
// set again on its own); a second grant changes nothing. Everything else
// (close, set_position, create, maximize, set_title, open_path ...) is
// refused.
constexpr std::array kGrants = std::to_array<std::string_view>({
    // application
    "plugin:app|version", "plugin:app|name", "plugin:app|tauri_version", "plugin:app|identifier",
    "plugin:app|bundle_type", "plugin:app|register_listener", "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows",
    // events
    "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "plugin:event|emit_to",
    // images
    "plugin:image|new", "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|rgba",
    "plugin:image|size",
    // menus
    "plugin:menu|new", "plugin:menu|append", "plugin:menu|prepend", "plugin:menu|insert",
    "plugin:menu|remove", "plugin:menu|remove_at", "plugin:menu|items", "plugin:menu|get",
    "plugin:menu|popup", "plugin:menu|create_default", "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_window_menu", "plugin:menu|text", "plugin:menu|set_text",
    "plugin:menu|is_enabled", "plugin:menu|set_enabled", "plugin:menu|set_accelerator",
    "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|is_checked", "plugin:menu|set_checked", "plugin:menu|set_icon",
    // paths
    "plugin:path|resolve_directory", "plugin:path|resolve", "plugin:path|normalize",
    "plugin:path|join", "plugin:path|dirname", "plugin:path|extname", "plugin:path|basename",
    "plugin:path|is_absolute",
    // resources
    "plugin:resources|close",
    // tray
    "plugin:tray|new", "plugin:tray|get_by_id", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_menu", "plugin:tray|set_tooltip", "plugin:tray|set_title",
    "plugin:tray|set_visible", "plugin:tray|set_temp_dir_path", "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template", "plugin:tray|set_show_menu_on_left_click",
    // web views
    "plugin:webview|get_all_webviews", "plugin:webview|webview_position",
    "plugin:webview|webview_size", "plugin:webview|internal_toggle_devtools",
    // windows: the read-only default set (with the title bar's double click)
    "plugin:window|get_all_windows", "plugin:window|scale_factor", "plugin:window|inner_position",
    "plugin:window|outer_position", "plugin:window|inner_size", "plugin:window|outer_size",
    "plugin:window|is_fullscreen", "plugin:window|is_minimized", "plugin:window|is_maximized",
    "plugin:window|is_focused", "plugin:window|is_decorated", "plugin:window|is_resizable",
    "plugin:window|is_maximizable", "plugin:window|is_minimizable", "plugin:window|is_closable",
    "plugin:window|is_visible", "plugin:window|is_enabled", "plugin:window|title",
    "plugin:window|current_monitor", "plugin:window|primary_monitor",
    "plugin:window|monitor_from_point", "plugin:window|available_monitors",
    "plugin:window|cursor_position", "plugin:window|theme", "plugin:window|is_always_on_top",
    "plugin:window|activity_name", "plugin:window|scene_identifier",
    "plugin:window|internal_toggle_maximize",
    // the events set and the version command, granted a second time
    "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "plugin:event|emit_to",
    "plugin:app|version",
    // windows: granted besides
    "plugin:window|hide", "plugin:window|minimize", "plugin:window|set_focus",
    "plugin:window|set_size", "plugin:window|show", "plugin:window|start_dragging",
    // URL opener
    "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir",
});

// The grants resolved into the authority: each command once, sorted, so a
// command granted twice behaves exactly like one granted once.
const std::vector<std::string_view>& authority() {
  static const std::vector<std::string_view> resolved = [] {
    std::vector<std::string_view> commands(kGrants.begin(), kGrants.end());
    std::sort(commands.begin(), commands.end());
    commands.erase(std::unique(commands.begin(), commands.end()), commands.end());
    return commands;
  }();
  return resolved;
}

constexpr std::array kUrlScope = std::to_array<std::string_view>({"mailto:", "tel:", "http://", "https://"});

}  // namespace

bool acl_allows(std::string_view command, std::string_view window_label, std::string_view origin) {
  if (window_label != kMainWindowLabel || origin != kAppOrigin) return false;
  return std::binary_search(authority().begin(), authority().end(), command);
}

bool opener_scope_allows(std::string_view url) {
  return std::any_of(kUrlScope.begin(), kUrlScope.end(),
                     [&](std::string_view prefix) { return url.starts_with(prefix); });
}

std::span<const std::string_view> granted_commands() { return authority(); }

std::span<const std::string_view> capability_grants() { return kGrants; }

}  // namespace vantorell::framework

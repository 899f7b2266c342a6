#pragma once
// What the notification area icon does with the mouse and keyboard: the
// decisions behind the Win32 tray icon, kept apart from its calls so that
// they can be tested without a taskbar. Windows reports a double click as a
// click followed by a double click, so a left click opens the menu only once
// the double-click time has passed without a second click.
#include <optional>
#include <string>
#include <vector>

#include "core/framework/tray.hpp"

namespace vantorell::win {

enum class TrayNotification {
  LeftButtonUp,
  LeftDoubleClick,
  ContextMenu,  // a right click, or the menu key on the focused icon
  KeySelect,    // Enter or Space on the focused icon
  ClickTimeout, // the double-click time after a left click has passed
  Other,
};

// The notification of an icon message's event (the low word of its lParam,
// under the icon protocol version 4).
TrayNotification tray_notification_from(unsigned event);

struct TrayReaction {
  bool show_menu = false;
  std::optional<framework::TrayIconEventKind> icon_event;
  bool start_click_timer = false;
  bool stop_click_timer = false;
};

class TrayClickRules {
 public:
  explicit TrayClickRules(bool menu_on_left_click) : menu_on_left_click_(menu_on_left_click) {}
  TrayReaction on(TrayNotification notification);

 private:
  TrayReaction cancel_pending_menu();

  bool menu_on_left_click_;
  bool menu_pending_ = false;
  bool releasing_double_click_ = false;
};

// Menu items carry command numbers from 1 (0 is "nothing chosen").
unsigned tray_menu_command(std::size_t index);
// The id of the item a chosen command number names; nothing for 0 or an
// unknown number.
std::optional<std::string> tray_menu_item_for(const std::vector<framework::TrayMenuItem>& items, unsigned command);

}  // namespace vantorell::win

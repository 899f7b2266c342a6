#pragma once
// What the notification area icon does with the mouse and keyboard: the
// decisions behind the Win32 tray icon, kept apart from its calls so that
// they can be tested without a taskbar. Windows reports a double click as a
// click followed by a double click, so a left click opens the menu only once
// the double-click time has passed without a second click. A double click
// with any button shows the window.
#include <optional>
#include <string>
#include <vector>

#include "core/framework/tray.hpp"

namespace vantorell::win {

enum class TrayNotification {
  LeftButtonUp,
  LeftDoubleClick,
  RightDoubleClick,
  MiddleDoubleClick,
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
  int button = 1;  // of the icon event: 1 left, 2 middle, 3 right
  bool start_click_timer = false;
  bool stop_click_timer = false;
};

class TrayClickRules {
 public:
  explicit TrayClickRules(bool menu_on_left_click) : menu_on_left_click_(menu_on_left_click) {}
  TrayReaction on(TrayNotification notification);

 private:
  TrayReaction cancel_pending_menu();
  TrayReaction double_click(int button);

  bool menu_on_left_click_;
  bool menu_pending_ = false;
  // The button whose release (a left button's up, a right button's context
  // menu) ends the double click just seen; 0 for none.
  int releasing_double_click_ = 0;
};

// Menu items carry command numbers from 1 (0 is "nothing chosen").
unsigned tray_menu_command(std::size_t index);
// The id of the item a chosen command number names; nothing for 0 or an
// unknown number.
std::optional<std::string> tray_menu_item_for(const std::vector<framework::TrayMenuItem>& items, unsigned command);

}  // namespace vantorell::win

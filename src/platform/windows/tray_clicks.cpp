/*
 * Translates icon message events into notifications and answers each with a reaction for the
 * caller to carry out. Two pieces of state link the calls: menu_pending_ while a left click waits
 * for its timeout, and releasing_double_click_ while the release that ends a double click is still
 * to come. The functions at the end convert between list positions and menu command numbers.
 */
#include "platform/windows/tray_clicks.hpp"

#include <windows.h>
#include <shellapi.h>

namespace vantorell::win {

TrayNotification tray_notification_from(unsigned event) {
  switch (event) {
    case WM_LBUTTONUP:
      return TrayNotification::LeftButtonUp;
    case WM_LBUTTONDBLCLK:
      return TrayNotification::LeftDoubleClick;
    case WM_RBUTTONDBLCLK:
      return TrayNotification::RightDoubleClick;
    case WM_MBUTTONDBLCLK:
      return TrayNotification::MiddleDoubleClick;
    case WM_CONTEXTMENU:
      return TrayNotification::ContextMenu;
    case NIN_KEYSELECT:
      return TrayNotification::KeySelect;
    default:
      return TrayNotification::Other;
  }
}

TrayReaction TrayClickRules::cancel_pending_menu() {
  TrayReaction reaction;
  // The timer is stopped only if a click had armed it.
  reaction.stop_click_timer = menu_pending_;
  menu_pending_ = false;
  return reaction;
}

namespace {
constexpr int kLeftButton = 1;
constexpr int kMiddleButton = 2;
constexpr int kRightButton = 3;
}  // namespace

TrayReaction TrayClickRules::double_click(int button) {
  // The first click of a left double click may have armed the menu, which must not open after the
  // second.
  TrayReaction reaction = cancel_pending_menu();
  reaction.icon_event = framework::TrayIconEventKind::DoubleClick;
  reaction.button = button;
  // A middle button's release reaches the icon as no notification at all.
  releasing_double_click_ = button == kMiddleButton ? 0 : button;
  return reaction;
}

TrayReaction TrayClickRules::on(TrayNotification notification) {
  switch (notification) {
    case TrayNotification::LeftButtonUp: {
      // The release that ends a double click is not a click of its own.
      if (releasing_double_click_ == kLeftButton) {
        releasing_double_click_ = 0;
        return {};
      }
      releasing_double_click_ = 0;
      TrayReaction reaction;
      reaction.icon_event = framework::TrayIconEventKind::Click;
      if (menu_on_left_click_) {
        // A further click while one is pending restarts the wait, so only one menu follows.
        reaction.stop_click_timer = menu_pending_;
        reaction.start_click_timer = true;
        menu_pending_ = true;
      }
      return reaction;
    }
    case TrayNotification::LeftDoubleClick:
      return double_click(kLeftButton);
    case TrayNotification::RightDoubleClick:
      return double_click(kRightButton);
    case TrayNotification::MiddleDoubleClick:
      return double_click(kMiddleButton);
    case TrayNotification::ClickTimeout: {
      const bool pending = menu_pending_;
      TrayReaction reaction = cancel_pending_menu();
      // Stopped even when nothing is pending: a timeout that arrives after a cancel shows no menu
      // but still ends the timer.
      reaction.stop_click_timer = true;
      reaction.show_menu = pending;
      return reaction;
    }
    case TrayNotification::ContextMenu:
      // The release that ends a right double click brings no second menu.
      if (releasing_double_click_ == kRightButton) {
        releasing_double_click_ = 0;
        return {};
      }
      [[fallthrough]];
    case TrayNotification::KeySelect: {
      // The menu opens at once, so a pending one is withdrawn or it would open a second time.
      TrayReaction reaction = cancel_pending_menu();
      releasing_double_click_ = 0;
      reaction.show_menu = true;
      return reaction;
    }
    case TrayNotification::Other:
      break;
  }
  return {};
}

unsigned tray_menu_command(std::size_t index) { return static_cast<unsigned>(index) + 1; }

std::optional<std::string> tray_menu_item_for(const std::vector<framework::TrayMenuItem>& items, unsigned command) {
  // Zero is ruled out before the subtraction, which would wrap around. With three items, command 3
  // gives items[2] and 4 gives nothing.
  if (command == 0 || command > items.size()) return std::nullopt;
  return items[command - 1].id;
}

}  // namespace vantorell::win

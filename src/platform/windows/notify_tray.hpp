#pragma once
// The tray icon on Win32: an icon in the notification area with a popup
// menu, owned by a hidden window of its own that receives the icon's
// messages. Main thread only. What its clicks and items do is decided by
// TrayClickRules and the framework; this class makes the Shell calls.
#include <windows.h>
#include <shellapi.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/framework/tray.hpp"
#include "core/log/log.hpp"
#include "core/result.hpp"
#include "platform/windows/tray_clicks.hpp"

namespace vantorell::win {

class NotifyTray {
 public:
  using MenuHandler = std::function<void(std::string_view item_id)>;
  using IconHandler = std::function<void(const framework::TrayIconEvent&)>;
  // Shell_NotifyIconW, or a test's stand-in for it.
  using ShellNotify = std::function<BOOL(DWORD message, NOTIFYICONDATAW* data)>;

  // Adds the program's icon (the 32 x 32 image of resource 32512, else the
  // system's application icon) to the notification area, without a tooltip.
  // A shell that is not ready yet (at logon) is asked again every few
  // seconds until it takes the icon; a restarted shell gets it again too.
  // A failure while the icon's messages are handled goes to `logger`.
  static Result<std::unique_ptr<NotifyTray>> create(bool menu_on_left_click, MenuHandler on_menu,
                                                    IconHandler on_icon, log::LoggerPtr logger,
                                                    ShellNotify shell_notify = {});
  ~NotifyTray();
  NotifyTray(const NotifyTray&) = delete;
  NotifyTray& operator=(const NotifyTray&) = delete;

  Status set_menu(const std::vector<framework::TrayMenuItem>& items);
  // The window that receives the icon's messages (`icon_message()`).
  HWND window() const { return window_; }
  static UINT icon_message();
  // The timer that asks the shell again while it refuses the icon.
  static UINT_PTR retry_timer();
  static UINT taskbar_created_message();
  bool icon_shown() const { return shown_; }

 private:
  NotifyTray(bool menu_on_left_click, MenuHandler on_menu, IconHandler on_icon, log::LoggerPtr logger,
             ShellNotify shell_notify);

  Status create_window();
  void show_icon();
  bool add_icon();
  void react(const TrayReaction& reaction, POINT anchor);
  void show_menu(POINT anchor);
  static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT on_message(UINT message, WPARAM wparam, LPARAM lparam);

  ShellNotify shell_notify_;
  bool shown_ = false;
  TrayClickRules rules_;
  MenuHandler on_menu_;
  IconHandler on_icon_;
  log::LoggerPtr logger_;
  HWND window_ = nullptr;
  HICON own_icon_ = nullptr;
  HMENU menu_ = nullptr;
  std::vector<framework::TrayMenuItem> items_;
  POINT last_anchor_{};
};

}  // namespace vantorell::win

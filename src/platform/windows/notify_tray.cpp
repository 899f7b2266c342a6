#include "platform/windows/notify_tray.hpp"

#include <shellapi.h>

#include <utility>

#include "core/log/guard.hpp"
#include "platform/windows/win_text.hpp"

namespace vantorell::win {

namespace {

constexpr const wchar_t* kTrayWindowClass = L"VantorellTray";
constexpr UINT kIconId = 1;
constexpr UINT_PTR kClickTimer = 1;
constexpr UINT_PTR kRetryTimer = 2;
constexpr UINT kRetryMilliseconds = 3000;
// The size of the image the icon is made from: the shell scales it to the
// notification area's size, as it does the framework's image elsewhere.
constexpr int kIconSize = 32;
// The icon group the resource script gives the program.
constexpr int kAppIconId = 32512;

// The program's 32 x 32 icon image; nothing when the program has none (the
// caller then uses the system's shared one).
HICON load_program_icon() {
  return static_cast<HICON>(
      LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kAppIconId), IMAGE_ICON, kIconSize, kIconSize, 0));
}

HICON system_application_icon() {
  return static_cast<HICON>(LoadImageW(nullptr, MAKEINTRESOURCEW(32512), IMAGE_ICON, 0, 0, LR_SHARED));
}

NOTIFYICONDATAW icon_data(HWND window) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = kIconId;
  return data;
}

// Icon messages carry the anchor point in the wParam under version 4.
POINT anchor_of(WPARAM wparam) {
  return POINT{static_cast<short>(LOWORD(wparam)), static_cast<short>(HIWORD(wparam))};
}

}  // namespace

UINT NotifyTray::icon_message() { return WM_APP + 2; }

UINT_PTR NotifyTray::retry_timer() { return kRetryTimer; }

// Explorer broadcasts this when it (re)starts; icons must then be added again.
UINT NotifyTray::taskbar_created_message() {
  static const UINT message = RegisterWindowMessageW(L"TaskbarCreated");
  return message;
}

Result<std::unique_ptr<NotifyTray>> NotifyTray::create(bool menu_on_left_click, MenuHandler on_menu,
                                                       IconHandler on_icon, log::LoggerPtr logger,
                                                       ShellNotify shell_notify) {
  if (!shell_notify) shell_notify = [](DWORD message, NOTIFYICONDATAW* data) { return Shell_NotifyIconW(message, data); };
  std::unique_ptr<NotifyTray> tray(
      new NotifyTray(menu_on_left_click, std::move(on_menu), std::move(on_icon), std::move(logger),
                     std::move(shell_notify)));
  if (auto created = tray->create_window(); !created) return created.error();
  tray->show_icon();
  return tray;
}

NotifyTray::NotifyTray(bool menu_on_left_click, MenuHandler on_menu, IconHandler on_icon, log::LoggerPtr logger,
                       ShellNotify shell_notify)
    : shell_notify_(std::move(shell_notify)),
      rules_(menu_on_left_click),
      on_menu_(std::move(on_menu)),
      on_icon_(std::move(on_icon)),
      logger_(std::move(logger)),
      own_icon_(load_program_icon()) {}

NotifyTray::~NotifyTray() {
  if (window_ != nullptr) {
    KillTimer(window_, kRetryTimer);
    NOTIFYICONDATAW data = icon_data(window_);
    if (shown_) shell_notify_(NIM_DELETE, &data);
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }
  if (menu_ != nullptr) DestroyMenu(menu_);
  if (own_icon_ != nullptr) DestroyIcon(own_icon_);
}

Status NotifyTray::create_window() {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = window_procedure;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = kTrayWindowClass;
  RegisterClassExW(&window_class);  // fails harmlessly when already registered
  // A hidden top-level window, not a message-only one: the menu needs a
  // window that can come to the foreground, or it would not close when the
  // user clicks elsewhere.
  window_ = CreateWindowExW(WS_EX_TOOLWINDOW, kTrayWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
  if (window_ == nullptr) return make_error("cannot create the tray window: " + win32_error_text(GetLastError()));
  SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  return {};
}

// Adds the icon, or asks again later: at logon the program may start before
// the shell's notification area exists.
void NotifyTray::show_icon() {
  shown_ = add_icon();
  if (shown_) {
    KillTimer(window_, kRetryTimer);
  } else {
    SetTimer(window_, kRetryTimer, kRetryMilliseconds, nullptr);
  }
}

bool NotifyTray::add_icon() {
  NOTIFYICONDATAW data = icon_data(window_);
  // No NIF_TIP: the icon has no tooltip.
  data.uFlags = NIF_MESSAGE | NIF_ICON;
  data.uCallbackMessage = icon_message();
  data.hIcon = own_icon_ != nullptr ? own_icon_ : system_application_icon();
  if (!shell_notify_(NIM_ADD, &data)) {
    // A shell that kept the icon of an earlier start of its own (after a
    // TaskbarCreated that was not a restart) refuses a second add.
    if (!shell_notify_(NIM_MODIFY, &data)) return false;
  }
  data.uVersion = NOTIFYICON_VERSION_4;
  shell_notify_(NIM_SETVERSION, &data);
  return true;
}

Status NotifyTray::set_menu(const std::vector<framework::TrayMenuItem>& items) {
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return make_error("cannot create the tray menu: " + win32_error_text(GetLastError()));
  for (std::size_t index = 0; index < items.size(); ++index) {
    AppendMenuW(menu, MF_STRING, tray_menu_command(index), to_utf16(items[index].text).c_str());
  }
  if (menu_ != nullptr) DestroyMenu(menu_);
  menu_ = menu;
  items_ = items;
  return {};
}

void NotifyTray::react(const TrayReaction& reaction, POINT anchor) {
  if (reaction.stop_click_timer) KillTimer(window_, kClickTimer);
  if (reaction.start_click_timer) {
    last_anchor_ = anchor;
    SetTimer(window_, kClickTimer, GetDoubleClickTime(), nullptr);
  }
  if (reaction.icon_event && on_icon_) {
    on_icon_(framework::TrayIconEvent{*reaction.icon_event, reaction.button, static_cast<double>(anchor.x),
                                      static_cast<double>(anchor.y)});
  }
  if (reaction.show_menu) show_menu(anchor);
}

void NotifyTray::show_menu(POINT anchor) {
  if (menu_ == nullptr) return;
  // Without the foreground the menu would stay open after a click elsewhere.
  SetForegroundWindow(window_);
  const UINT flags = TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON |
                     (GetSystemMetrics(SM_MENUDROPALIGNMENT) != 0 ? TPM_RIGHTALIGN : TPM_LEFTALIGN);
  const auto command = static_cast<unsigned>(TrackPopupMenuEx(menu_, flags, anchor.x, anchor.y, window_, nullptr));
  PostMessageW(window_, WM_NULL, 0, 0);
  if (const auto item = tray_menu_item_for(items_, command); item && on_menu_) on_menu_(*item);
}

LRESULT CALLBACK NotifyTray::window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* self = reinterpret_cast<NotifyTray*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(window, message, wparam, lparam);
  LRESULT result = 0;
  (void)log::run_guarded("[tray] tray icon message", [&] { result = self->on_message(message, wparam, lparam); },
                         self->logger_.get());
  return result;
}

LRESULT NotifyTray::on_message(UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == icon_message()) {
    react(rules_.on(tray_notification_from(LOWORD(lparam))), anchor_of(wparam));
    return 0;
  }
  if (message == WM_TIMER && wparam == kClickTimer) {
    react(rules_.on(TrayNotification::ClickTimeout), last_anchor_);
    return 0;
  }
  if (message == WM_TIMER && wparam == kRetryTimer) {
    show_icon();
    return 0;
  }
  if (message == taskbar_created_message()) {
    show_icon();
    return 0;
  }
  return DefWindowProcW(window_, message, wparam, lparam);
}

}  // namespace vantorell::win

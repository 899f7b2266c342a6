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
// The icon group the resource script gives the program.
constexpr int kAppIconId = 32512;

// Explorer broadcasts this when it (re)starts; icons must then be added again.
UINT taskbar_created_message() {
  static const UINT message = RegisterWindowMessageW(L"TaskbarCreated");
  return message;
}

// The program's icon at the notification area's size; nothing when the
// program has none (the caller then uses the system's shared one).
HICON load_program_icon() {
  const int size = GetSystemMetrics(SM_CXSMICON);
  return static_cast<HICON>(
      LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kAppIconId), IMAGE_ICON, size, size, 0));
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

Result<std::unique_ptr<NotifyTray>> NotifyTray::create(std::wstring tooltip, bool menu_on_left_click,
                                                       MenuHandler on_menu, IconHandler on_icon) {
  std::unique_ptr<NotifyTray> tray(
      new NotifyTray(std::move(tooltip), menu_on_left_click, std::move(on_menu), std::move(on_icon)));
  if (auto created = tray->create_window(); !created) return created.error();
  if (!tray->add_icon()) return make_error("the notification area refused the icon");
  return tray;
}

NotifyTray::NotifyTray(std::wstring tooltip, bool menu_on_left_click, MenuHandler on_menu, IconHandler on_icon)
    : tooltip_(std::move(tooltip)),
      rules_(menu_on_left_click),
      on_menu_(std::move(on_menu)),
      on_icon_(std::move(on_icon)),
      own_icon_(load_program_icon()) {}

NotifyTray::~NotifyTray() {
  if (window_ != nullptr) {
    NOTIFYICONDATAW data = icon_data(window_);
    Shell_NotifyIconW(NIM_DELETE, &data);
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

bool NotifyTray::add_icon() {
  NOTIFYICONDATAW data = icon_data(window_);
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  data.uCallbackMessage = icon_message();
  data.hIcon = own_icon_ != nullptr ? own_icon_ : system_application_icon();
  lstrcpynW(data.szTip, tooltip_.c_str(), static_cast<int>(std::size(data.szTip)));
  if (!Shell_NotifyIconW(NIM_ADD, &data)) return false;
  data.uVersion = NOTIFYICON_VERSION_4;
  Shell_NotifyIconW(NIM_SETVERSION, &data);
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
    on_icon_(framework::TrayIconEvent{*reaction.icon_event, 1, static_cast<double>(anchor.x),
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
  (void)log::run_guarded("[tray] tray icon message",
                               [&] { result = self->on_message(message, wparam, lparam); });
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
  if (message == taskbar_created_message()) {
    add_icon();
    return 0;
  }
  return DefWindowProcW(window_, message, wparam, lparam);
}

}  // namespace vantorell::win

#include "platform/windows/webview/overlay_window.hpp"

#include <dwmapi.h>

#include <cmath>
#include <utility>

#include "core/log/guard.hpp"
#include "platform/windows/webview/com_handler.hpp"
#include "platform/windows/webview/host_rules.hpp"
#include "platform/windows/webview/start_failure.hpp"
#include "platform/windows/webview/web_view_host.hpp"
#include "platform/windows/win_text.hpp"
#include "platform/windows/window_bits.hpp"

namespace vantorell::win {

namespace {

constexpr const wchar_t* kWindowClass = L"VantorellOverlay";
// Posted by start_dragging: the move loop starts once the web view's
// message handler that asked for it has returned.
constexpr UINT kEnterMoveLoop = WM_APP + 3;
// The icon group the resource script gives the program.
constexpr int kAppIconId = 32512;

Status closed_window_error() { return make_error("the window is closed"); }

Status register_window_class(WNDPROC procedure) {
  static const ATOM registered = [procedure] {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.hIcon = LoadIconW(window_class.hInstance, MAKEINTRESOURCEW(kAppIconId));
    window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    // No background brush: a transparent window paints nothing of its own.
    window_class.lpszClassName = kWindowClass;
    return RegisterClassExW(&window_class);
  }();
  if (registered == 0) return make_error("cannot register the window class: " + win32_error_text(GetLastError()));
  return {};
}

}  // namespace

Result<std::unique_ptr<OverlayWindow>> OverlayWindow::create(framework::App& app,
                                                             ICoreWebView2Environment* environment,
                                                             const framework::WindowConfig& config) {
  std::unique_ptr<OverlayWindow> window(new OverlayWindow(app, config, environment));
  if (auto created = window->create_native_window(); !created) return created.error();
  window->start_web_view();
  return window;
}

OverlayWindow::OverlayWindow(framework::App& app, const framework::WindowConfig& config,
                             ICoreWebView2Environment* environment)
    : app_(app), config_(config), label_(config.label), title_(to_utf16(config.title)) {
  environment->AddRef();
  *environment_.put() = environment;
}

OverlayWindow::~OverlayWindow() {
  alive_.reset();
  host_.reset();
  if (controller_) controller_->Close();
  if (window_ != nullptr) {
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }
}

Status OverlayWindow::create_native_window() {
  if (auto registered = register_window_class(window_procedure); !registered) return registered;
  DWORD style = WS_POPUP | WS_MINIMIZEBOX;
  // The sizing frame lets the system's own size loop run; WM_NCCALCSIZE
  // keeps it from taking any room (resize_border is the band instead).
  if (config_.resizable) style |= WS_THICKFRAME;
  if (config_.decorations) style = WS_OVERLAPPEDWINDOW;
  DWORD ex_style = 0;
  if (config_.always_on_top) ex_style |= WS_EX_TOPMOST;
  // Created hidden and sized once its monitor's scale is known.
  window_ = CreateWindowExW(ex_style, kWindowClass, title_.c_str(), style, 0, 0, 1, 1, nullptr, nullptr,
                            GetModuleHandleW(nullptr), this);
  if (window_ == nullptr) return make_error("cannot create the window: " + win32_error_text(GetLastError()));
  if (config_.skip_taskbar) remove_taskbar_button(window_);
  if (config_.transparent) make_transparent();
  const PixelRect rect = window_rect(config_, dpi());
  SetWindowPos(window_, nullptr, rect.x, rect.y, rect.width, rect.height, SWP_NOZORDER | SWP_NOACTIVATE);
  ShowWindow(window_, SW_SHOW);
  SetForegroundWindow(window_);
  return {};
}

void OverlayWindow::make_transparent() {
  // Blur-behind with an empty region makes the compositor honour the alpha
  // of the window's pixels without blurring anything; the web view's own
  // transparent background then shows the desktop through.
  HRGN nowhere = CreateRectRgn(0, 0, -1, -1);
  DWM_BLURBEHIND blur{};
  blur.dwFlags = DWM_BB_ENABLE | DWM_BB_BLURREGION;
  blur.fEnable = TRUE;
  blur.hRgnBlur = nowhere;
  (void)DwmEnableBlurBehindWindow(window_, &blur);
  DeleteObject(nowhere);
  // The sizing frame of a resizable window would get the system's frame
  // shadow around the see-through rectangle.
  const DWMNCRENDERINGPOLICY no_frame = DWMNCRP_DISABLED;
  (void)DwmSetWindowAttribute(window_, DWMWA_NCRENDERING_POLICY, &no_frame, sizeof no_frame);
}

unsigned OverlayWindow::dpi() const {
  const UINT value = window_ != nullptr ? GetDpiForWindow(window_) : 0;
  return value != 0 ? value : kDefaultDpi;
}

void OverlayWindow::start_web_view() {
  auto done = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
      [this, alive = std::weak_ptr<int>(alive_)](HRESULT result, ICoreWebView2Controller* controller) {
        if (alive.expired()) return S_OK;
        return on_controller_created(result, controller);
      });
  const HRESULT started = environment_->CreateCoreWebView2Controller(window_, done.get());
  if (FAILED(started)) report_web_view_failure(failed_runtime_text(hresult_text(started)));
}

HRESULT OverlayWindow::on_controller_created(HRESULT result, ICoreWebView2Controller* controller) {
  if (FAILED(result) || controller == nullptr) {
    report_web_view_failure(failed_runtime_text(hresult_text(FAILED(result) ? result : E_POINTER)));
    return S_OK;
  }
  controller->AddRef();
  *controller_.put() = controller;
  ComRef<ICoreWebView2> web_view;
  const HRESULT got = controller_->get_CoreWebView2(web_view.put());
  if (FAILED(got) || !web_view) {
    report_web_view_failure(failed_runtime_text(hresult_text(FAILED(got) ? got : E_POINTER)));
    return S_OK;
  }
  const auto failed = log::run_guarded(
      "[webview] web view set-up",
      [&] {
        make_background_transparent();
        host_ = std::make_unique<WebViewHost>(
            app_, label_, web_view.get(), environment_.get(),
            [this, alive = std::weak_ptr<int>(alive_)](const std::string& text) {
              if (!alive.expired()) report_web_view_failure(text);
            });
        host_->attach();
        fit_web_view();
        host_->navigate(config_.page);
      },
      &app_.logger());
  if (failed) report_web_view_failure(failed_runtime_text(*failed));
  return S_OK;
}

// Without its web view the window is an empty transparent rectangle: the
// user is told why, and the program ends as it does when WebView2 cannot
// start at all.
void OverlayWindow::report_web_view_failure(const std::string& text) {
  app_.logger().write("[webview] " + text);
  show_start_failure(text);
  app_.exit(kNoWebViewExitCode);
}

void OverlayWindow::make_background_transparent() {
  if (!config_.transparent) return;
  ComRef<ICoreWebView2Controller2> controller2;
  if (SUCCEEDED(controller_->QueryInterface(IID_ICoreWebView2Controller2, controller2.put_void()))) {
    controller2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{0, 0, 0, 0});
  }
}

void OverlayWindow::fit_web_view() {
  if (!controller_ || window_ == nullptr) return;
  RECT bounds{};
  GetClientRect(window_, &bounds);
  if (resizable_without_frame() && !IsZoomed(window_)) {
    const int border = resize_border(dpi());
    InflateRect(&bounds, -border, -border);
  }
  controller_->put_Bounds(bounds);
}

Status OverlayWindow::show() {
  if (window_ == nullptr) return closed_window_error();
  ShowWindow(window_, SW_SHOW);
  if (controller_) controller_->put_IsVisible(TRUE);
  return {};
}

Status OverlayWindow::hide() {
  if (window_ == nullptr) return closed_window_error();
  ShowWindow(window_, SW_HIDE);
  return {};
}

Status OverlayWindow::set_focus() {
  if (window_ == nullptr) return closed_window_error();
  if (IsIconic(window_)) ShowWindow(window_, SW_RESTORE);
  SetForegroundWindow(window_);
  if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  return {};
}

Status OverlayWindow::minimize() {
  if (window_ == nullptr) return closed_window_error();
  ShowWindow(window_, SW_MINIMIZE);
  return {};
}

Status OverlayWindow::set_size(double width, double height) {
  if (window_ == nullptr) return closed_window_error();
  if (!std::isfinite(width) || !std::isfinite(height) || width < 1 || height < 1 || width > 100000 ||
      height > 100000) {
    return make_error("invalid window size");
  }
  SetWindowPos(window_, nullptr, 0, 0, to_physical(width, dpi()), to_physical(height, dpi()),
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  return {};
}

Status OverlayWindow::start_dragging() {
  if (window_ == nullptr) return closed_window_error();
  if ((GetAsyncKeyState(VK_LBUTTON) & 0x8000) == 0) return make_error("no mouse button is pressed on the window");
  // The page's call arrives inside the web view's message handler; the move
  // loop would run inside it. It starts from the window's queue instead.
  if (!PostMessageW(window_, kEnterMoveLoop, 0, 0)) return make_error(win32_error_text(GetLastError()));
  return {};
}

void OverlayWindow::enter_move_loop() {
  // The button may have come up while the message waited.
  if ((GetAsyncKeyState(VK_LBUTTON) & 0x8000) == 0) return;
  // The system's own move loop, as if the press had been on a title bar.
  ReleaseCapture();
  SendMessageW(window_, WM_NCLBUTTONDOWN, HTCAPTION, 0);
}

bool OverlayWindow::resizable_without_frame() const { return config_.resizable && !config_.decorations; }

LRESULT OverlayWindow::hit_test(LPARAM screen_point) {
  if (!resizable_without_frame() || IsZoomed(window_)) return HTCLIENT;
  RECT frame{};
  GetWindowRect(window_, &frame);
  const int x = static_cast<short>(LOWORD(screen_point)) - frame.left;
  const int y = static_cast<short>(HIWORD(screen_point)) - frame.top;
  return resize_hit_test(x, y, frame.right - frame.left, frame.bottom - frame.top, resize_border(dpi()));
}

bool OverlayWindow::is_visible() const { return window_ != nullptr && IsWindowVisible(window_) != FALSE; }

Status OverlayWindow::set_content_protected(bool protect) {
  if (window_ == nullptr) return closed_window_error();
  const bool done = protect ? exclude_from_capture(window_) : SetWindowDisplayAffinity(window_, WDA_NONE) != FALSE;
  if (!done) return make_error("this system cannot keep a window out of screen captures");
  return {};
}

void OverlayWindow::events_waiting() {
  // Before the web view exists the batch waits; the page that will take it
  // has not subscribed yet anyway.
  if (!host_) return;
  while (app_.hand_over_events(label_, [this](const std::string& batch) { host_->post_events(batch); })) {
  }
}

LRESULT CALLBACK OverlayWindow::window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    auto* self = static_cast<OverlayWindow*>(create->lpCreateParams);
    self->window_ = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<OverlayWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(window, message, wparam, lparam);
  return self->on_message(message, wparam, lparam);
}

LRESULT OverlayWindow::on_message(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_SIZE:
      fit_web_view();
      return 0;
    case WM_MOVE:
    case WM_MOVING:
      // Drop-down lists and the input method's window open where the web
      // view believes it is.
      if (controller_) controller_->NotifyParentWindowPositionChanged();
      return message == WM_MOVING ? TRUE : 0;
    case WM_NCCALCSIZE:
      // The sizing frame takes no room: the whole window is client area.
      if (!config_.decorations) return 0;
      return DefWindowProcW(window_, message, wparam, lparam);
    case WM_NCHITTEST:
      if (config_.decorations) return DefWindowProcW(window_, message, wparam, lparam);
      return hit_test(lparam);
    case kEnterMoveLoop:
      enter_move_loop();
      return 0;
    case WM_DPICHANGED: {
      // The system suggests the same logical size on the new monitor.
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(window_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_ERASEBKGND:
      // The web view covers the whole window.
      return 1;
    case WM_DESTROY: {
      HWND window = std::exchange(window_, nullptr);
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      host_.reset();
      if (controller_) controller_->Close();
      controller_.reset();
      (void)log::run_guarded("[webview] window close", [this] { app_.window_closed(label_); }, &app_.logger());
      return 0;
    }
    default:
      return DefWindowProcW(window_, message, wparam, lparam);
  }
}

}  // namespace vantorell::win

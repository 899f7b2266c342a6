#pragma once
// The application on Win32 + WebView2: the framework's backend calls. It
// owns the WebView2 environment that every window's web view comes from,
// makes the windows, and runs the Win32 message loop on the main thread,
// which must be in a single-threaded apartment.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/framework/app.hpp"
#include "core/framework/context.hpp"
#include "core/result.hpp"
#include "platform/windows/com_ref.hpp"
#include "platform/windows/notify_tray.hpp"
#include "platform/windows/webview/webview2.hpp"
#include "platform/windows/webview/webview2_loader.hpp"

namespace vantorell::win {

class WebViewApp final : public framework::App {
 public:
  // Loads WebView2 and creates its environment; the error is the text to
  // show the user (what is missing and what to install).
  static Result<std::shared_ptr<WebViewApp>> create(const framework::AppContext& context);
  ~WebViewApp() override;
  WebViewApp(const WebViewApp&) = delete;
  WebViewApp& operator=(const WebViewApp&) = delete;

 protected:
  std::string origin_impl() const override;
  void dispatch_impl(std::function<void()> task) override;
  Result<std::unique_ptr<framework::Window>> create_window_impl(const framework::WindowConfig& config) override;
  Status create_tray_impl(const framework::TrayConfig& config, const framework::RawIcon& icon) override;
  Status set_tray_menu_impl(const std::vector<framework::TrayMenuItem>& items) override;
  void set_default_window_icon_impl(const framework::RawIcon& icon) override;
  Status open_impl(const std::string& url_or_path) override;
  void run_impl() override;
  void quit_impl(int code) override;
  // WebView2 keeps the raw input to its own child window; the system's time
  // of the user's last input, while the window is in front, stands for the
  // press instead.
  bool take_user_press_impl() override;
  void ask_to_read_file_impl(const std::string& path, std::function<void(bool)> answer) override;

 private:
  WebViewApp(WebView2Loader loader, const framework::AppContext& context);

  Status create_task_window();
  Status create_environment(const framework::AppContext& context);
  void run_queued_tasks();
  // The window "overlay", or null.
  HWND overlay_window();
  static LRESULT CALLBACK task_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

  WebView2Loader loader_;
  ComRef<ICoreWebView2Environment> environment_;
  // A message-only window whose messages run the tasks queued from any thread.
  HWND task_window_ = nullptr;
  std::mutex tasks_mutex_;
  std::deque<std::function<void()>> tasks_;
  std::unique_ptr<NotifyTray> tray_;
  // The time (GetLastInputInfo's) of the last input a press stood for: one
  // input vouches for one use.
  std::optional<DWORD> spent_input_;
};

}  // namespace vantorell::win

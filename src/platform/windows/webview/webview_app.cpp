/*
 * Runs the application on one thread's Win32 message loop. Creation loads WebView2, makes a
 * message-only task window and pumps messages until the environment, which arrives asynchronously,
 * is there; only then is the framework started. Tasks go into a queue guarded by a mutex, and a
 * posted message makes the task window run them on the loop's thread. Windows take their web views
 * from the shared environment, so it has to exist before the first of them is made.
 */
#include "platform/windows/webview/webview_app.hpp"

#include <shellapi.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "core/framework/paths.hpp"
#include "core/os/os.hpp"
#include "core/ipc/call.hpp"
#include "platform/windows/webview/com_handler.hpp"
#include "platform/windows/webview/file_consent_dialog.hpp"
#include "platform/windows/webview/host_rules.hpp"
#include "platform/windows/webview/overlay_window.hpp"
#include "platform/windows/win_text.hpp"
#include "platform/windows/window_bits.hpp"

namespace vantorell::win {

namespace {

constexpr const wchar_t* kTaskWindowClass = L"VantorellTasks";
// Numbers from WM_APP up are left to applications, so this one does not collide with a system
// message.
constexpr UINT kRunTasks = WM_APP + 1;

// The web view's profile lives in the program's own per-user folder, not
// beside the program, which may be installed read-only.
std::filesystem::path web_view_data_folder(const framework::AppContext& context) {
  auto base = framework::user_data_dir();
  if (!base) base = os::temp_dir();
  // With neither a user data folder nor a temporary folder the base is empty, and the profile path
  // becomes relative to the current directory.
  if (!base) base = std::filesystem::path();
  return *base / os::path_from_utf8(context.identifier) / "EBWebView";
}

}  // namespace

Result<std::shared_ptr<WebViewApp>> WebViewApp::create(const framework::AppContext& context) {
  auto loader = WebView2Loader::load();
  if (!loader) return loader.error();
  std::shared_ptr<WebViewApp> app(new WebViewApp(std::move(loader.value()), context));
  // The task window comes before start() because dispatch_impl posts its wake-up message there.
  if (auto tasks = app->create_task_window(); !tasks) return tasks.error();
  if (auto environment = app->create_environment(context); !environment) return environment.error();
  app->start(context);
  return app;
}

WebViewApp::WebViewApp(WebView2Loader loader, const framework::AppContext& /*context*/)
    : loader_(std::move(loader)) {}

WebViewApp::~WebViewApp() {
  // The tray's callbacks capture this object, so the tray goes first, while the rest still exists.
  // DestroyWindow works only on the thread that created the window, which makes that the thread to
  // destroy the app on.
  tray_.reset();
  if (task_window_ != nullptr) DestroyWindow(task_window_);
}

Status WebViewApp::create_task_window() {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = task_window_procedure;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = kTaskWindowClass;
  RegisterClassExW(&window_class);  // fails harmlessly when already registered
  task_window_ = CreateWindowExW(0, kTaskWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
  if (task_window_ == nullptr) return make_error("cannot create the task window: " + win32_error_text(GetLastError()));
  // The window procedure finds the app through this pointer. Until it is set, a kRunTasks message
  // is consumed without running anything.
  SetWindowLongPtrW(task_window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  return {};
}

Status WebViewApp::create_environment(const framework::AppContext& context) {
  // The environment arrives through the message loop; nothing else runs
  // before it exists, so the loop is pumped here until it does.
  bool done = false;
  // Stays a failure until the handler runs, so a loop that ends early, through WM_QUIT or a
  // GetMessageW error, is reported as an error and not as success.
  HRESULT outcome = E_FAIL;
  auto handler = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
      [this, &done, &outcome](HRESULT result, ICoreWebView2Environment* environment) {
        outcome = result;
        if (SUCCEEDED(result) && environment != nullptr) {
          // The handler's argument is only lent for the call, so a reference is added for
          // environment_ to keep.
          environment->AddRef();
          *environment_.put() = environment;
        }
        done = true;
        return S_OK;
      });
  const HRESULT started = loader_.create_environment(web_view_data_folder(context), handler.get());
  // Pumping after a failed start would wait for a callback that does not come.
  if (FAILED(started)) return make_error(failed_runtime_text(hresult_text(started)));
  MSG message;
  while (!done && GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  if (FAILED(outcome) || !environment_) return make_error(failed_runtime_text(hresult_text(outcome)));
  return {};
}

std::string WebViewApp::origin_impl() const { return kWebViewOrigin; }

void WebViewApp::dispatch_impl(std::function<void()> task) {
  {
    const std::lock_guard lock(tasks_mutex_);
    tasks_.push_back(std::move(task));
  }
  // The message is only a wake-up and carries no task. One message drains the whole queue, so with
  // three quick dispatches the first may run all three tasks and the other two find nothing to do.
  PostMessageW(task_window_, kRunTasks, 0, 0);
}

// Takes one task at a time and holds the lock only while taking it. Because task() runs unlocked,
// it may call dispatch_impl itself without a deadlock; a task added that way runs in this same
// drain, after those already waiting.
void WebViewApp::run_queued_tasks() {
  for (;;) {
    std::function<void()> task;
    {
      const std::lock_guard lock(tasks_mutex_);
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

LRESULT CALLBACK WebViewApp::task_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kRunTasks) {
    if (auto* app = reinterpret_cast<WebViewApp*>(GetWindowLongPtrW(window, GWLP_USERDATA)); app != nullptr) {
      app->run_queued_tasks();
    }
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

Result<std::unique_ptr<framework::Window>> WebViewApp::create_window_impl(const framework::WindowConfig& config) {
  auto window = OverlayWindow::create(*this, environment_.get(), config);
  if (!window) return window.error();
  return std::unique_ptr<framework::Window>(std::move(window.value()));
}

Status WebViewApp::create_tray_impl(const framework::TrayConfig& config, const framework::RawIcon& /*icon*/) {
  // The icon is the 32 x 32 image of the program's own icon resource, the
  // same picture as the table's image.
  auto tray = NotifyTray::create(
      config.menu_on_left_click, [this](std::string_view item) { tray_menu_activated(item); },
      [this](const framework::TrayIconEvent& event) { tray_icon_event(event); }, shared_logger());
  if (!tray) return tray.error();
  tray_ = std::move(tray.value());
  return {};
}

Status WebViewApp::set_tray_menu_impl(const std::vector<framework::TrayMenuItem>& items) {
  if (!tray_) return make_error("no tray icon");
  return tray_->set_menu(items);
}

void WebViewApp::set_default_window_icon_impl(const framework::RawIcon& /*icon*/) {
  // Windows take the program's own icon resource (see OverlayWindow).
}

Status WebViewApp::open_impl(const std::string& url_or_path) {
  // A folder (the log folder) is shown in the file manager the Shell's way,
  // through the same helper the tests drive.
  const std::filesystem::path path = os::path_from_utf8(url_or_path);
  std::error_code ec;
  // The error-code overload makes an unreadable path count as no folder instead of throwing. URLs
  // are not absolute paths, so they go on to ShellExecuteExW, as do plain files.
  if (path.is_absolute() && std::filesystem::is_directory(path, ec)) return open_folder_in_shell(path);
  const std::wstring target = to_utf16(url_or_path);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // NOASYNC makes the call finish its work before returning, and FLAG_NO_UI keeps the system from
  // showing an error box, since the failure is returned to the caller as text.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = target.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (ShellExecuteExW(&info)) return {};
  return make_error(win32_error_text(GetLastError()));
}

void WebViewApp::run_impl() {
  MSG message;
  // GetMessageW returns 0 for WM_QUIT and -1 for an error; comparing with > 0 ends the loop on
  // both.
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

// WM_QUIT goes to the calling thread's queue, so this ends run_impl only when called on the thread
// that runs the loop.
void WebViewApp::quit_impl(int code) { PostQuitMessage(code); }

HWND WebViewApp::overlay_window() {
  auto* overlay = dynamic_cast<OverlayWindow*>(window(ipc::kMainWindowLabel));
  return overlay != nullptr ? overlay->native_window() : nullptr;
}

// Grants a press when the last input is recent, the overlay is the foreground window and that
// input has not been used before. The input is marked as spent only after the other checks pass,
// so a refused request does not use it up.
bool WebViewApp::take_user_press_impl() {
  LASTINPUTINFO last{};
  last.cbSize = sizeof last;
  if (!GetLastInputInfo(&last)) return false;
  // The subtraction is done in unsigned 32 bits, so it survives the tick count's wrap after about
  // 49.7 days: an input at 0xFFFFFF00 seen at 0x00000100 is 0x200, or 512, milliseconds old.
  const auto since = static_cast<std::int64_t>(static_cast<DWORD>(GetTickCount() - last.dwTime));
  if (since > framework::kPressWindow.count()) return false;
  HWND overlay = overlay_window();
  if (overlay == nullptr || GetForegroundWindow() != overlay) return false;
  if (spent_input_ == last.dwTime) return false;
  spent_input_ = last.dwTime;
  return true;
}

// The answer is given before this returns, on the calling thread.
void WebViewApp::ask_to_read_file_impl(const std::string& path, std::function<void(bool)> answer) {
  // Asked from a queued task, never from inside a web view's handler, whose
  // reentry WebView2 does not allow.
  answer(ask_user_to_read_file(overlay_window(), path));
}

}  // namespace vantorell::win

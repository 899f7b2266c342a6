// The Windows program: the overlay window hosting the web interface in
// WebView2. Without a usable WebView2 runtime it tells the user what to
// install and exits. It is a GUI-subsystem program: no console window opens.
// Winsock 2 before windows.h, which would bring in the old Winsock that
// Asio (through the program's pools) refuses.
#include <winsock2.h>
#include <windows.h>
#include <objbase.h>

#include <memory>
#include <string_view>

#include "core/commands/dispatch.hpp"
#include "core/commands/recordings_list.hpp"
#include "core/framework/context.hpp"
#include "core/os/os.hpp"
#include "core/program/program.hpp"
#include "core/upload/upload.hpp"
#include "platform/windows/wasapi_backend.hpp"
#include "platform/windows/webview/start_failure.hpp"
#include "platform/windows/webview/webview_app.hpp"

namespace {

// A program started from the desktop has no standard error: the reason goes
// to the log (and a message box) as well.
void report_context_failure(std::string_view line) { vantorell::win::report_start_failure(line); }

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  using namespace vantorell;
  const auto context = framework::build_app_context_on_own_thread(report_context_failure);
  // WebView2 calls back on the thread that created it, through its message loop.
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) return 1;
  // What runs for the window's commands; it ends with the process.
  Program program(std::make_shared<win::WasapiBackend>());

  auto app = win::WebViewApp::create(context);
  if (!app) {
    win::report_start_failure(app.error().text);
    os::end_process(win::kNoWebViewExitCode);
  }
  commands::keep_recordings_list(program);
  app.value()->set_command_handler(commands::command_handler(program));
  // Quit ends the message loop; the process then ends at once, as on Linux,
  // without stopping the program first: joining its pools would wait on
  // work still running (an upload, ffmpeg) with the window and tray icon
  // still shown. ffmpeg ends with the process (its job is closed).
  const int exit_code =
      app.value()->run([&context](framework::App& started) { return started.setup_from_config(context); });
  upload::remove_unfinished_copies();
  os::end_process(exit_code);
}

// The Windows program: the overlay window hosting the web interface in
// WebView2. Without a usable WebView2 runtime it tells the user what to
// install and exits. It is a GUI-subsystem program: no console window opens.
// Winsock 2 before windows.h, which would otherwise bring the old winsock.h
// that Asio (through the commands) refuses.
#include <winsock2.h>
#include <windows.h>
#include <objbase.h>

#include <memory>

#include "core/commands/dispatch.hpp"
#include "core/framework/context.hpp"
#include "core/program/program.hpp"
#include "platform/windows/wasapi_backend.hpp"
#include "platform/windows/webview/start_failure.hpp"
#include "platform/windows/webview/webview_app.hpp"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  using namespace vantorell;
  // WebView2 calls back on the thread that created it, through its message loop.
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) return 1;
  // What runs for the window's commands; stopped when the window's loop ends.
  Program program(std::make_shared<win::WasapiBackend>());

  const auto context = framework::build_app_context();
  auto app = win::WebViewApp::create(context);
  if (!app) {
    win::report_start_failure(app.error().text);
    return win::kNoWebViewExitCode;
  }
  app.value()->set_command_handler(commands::command_handler(program));
  const int code = app.value()->run([&context](framework::App& started) { return started.setup_from_config(context); });
  program.stop();
  return code;
}

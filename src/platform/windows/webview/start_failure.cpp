#include "platform/windows/webview/start_failure.hpp"

#include <windows.h>

#include <string>

#include "core/base/event_sink.hpp"
#include "core/framework/context.hpp"
#include "core/framework/paths.hpp"
#include "core/log/log.hpp"
#include "platform/windows/win_text.hpp"

namespace vantorell::win {

namespace {

bool has_standard_error() {
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  return error != nullptr && error != INVALID_HANDLE_VALUE && GetFileType(error) != FILE_TYPE_UNKNOWN;
}

// No window, so no page to send "debug-log" events to.
class NoListeners final : public EventSink {
 public:
  void emit(std::string_view /*name*/, const boost::json::value& /*payload*/) override {}
};

// The standard error stream when one is attached, and the day's log file,
// which keeps the reason for whoever looks into the log folder later: a
// message box is gone once it is closed.
void log_start_failure(std::string_view text) {
  NoListeners listeners;
  log::Logger logger(listeners, framework::default_app_log_dir);
  logger.write(text);
}

}  // namespace

void report_start_failure(std::string_view text) {
  log_start_failure(text);
  show_start_failure(text);
}

void show_start_failure(std::string_view text) {
  if (has_standard_error()) return;
  const std::wstring message = to_utf16(text);
  const std::wstring title = to_utf16(framework::kProductName);
  MessageBoxW(nullptr, message.c_str(), title.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace vantorell::win

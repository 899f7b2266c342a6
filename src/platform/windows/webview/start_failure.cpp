#include "platform/windows/webview/start_failure.hpp"

#include <windows.h>

#include <string>

#include "core/framework/context.hpp"
#include "platform/windows/win_text.hpp"

namespace vantorell::win {

namespace {

bool write_to_standard_error(std::string_view text) {
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE || GetFileType(error) == FILE_TYPE_UNKNOWN) return false;
  const std::string line = std::string(text) + "\n";
  DWORD written = 0;
  return WriteFile(error, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) != FALSE;
}

}  // namespace

void report_start_failure(std::string_view text) {
  if (write_to_standard_error(text)) return;
  const std::wstring message = to_utf16(text);
  const std::wstring title = to_utf16(framework::kProductName);
  MessageBoxW(nullptr, message.c_str(), title.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace vantorell::win

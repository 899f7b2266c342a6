/*
 * Converts between UTF-16 and UTF-8 in two passes: the first call asks for the size, the second
 * fills a string of that size. The strict conversion turns invalid input into nothing, while the
 * others replace what they cannot convert. The error texts are built on top: the system's message
 * for a code is fetched, trimmed, converted and joined with the code in hex.
 */
#include "platform/windows/win_text.hpp"

#include <cstdio>

namespace vantorell::win {

std::optional<std::string> to_utf8(std::wstring_view text) {
  // The Win32 call rejects a length of zero, so without this line empty text would be reported as
  // invalid.
  if (text.empty()) return std::string();
  const int size = static_cast<int>(text.size());
  // With an explicit length no terminating null is counted, so the result's size is exactly that
  // of the text.
  const int needed = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, nullptr,
                                         0, nullptr, nullptr);
  if (needed <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(needed), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, out.data(), needed,
                      nullptr, nullptr);
  return out;
}

std::string to_utf8_lossy(std::wstring_view text) {
  if (text.empty()) return std::string();
  const int size = static_cast<int>(text.size());
  const int needed = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return std::string();
  std::string out(static_cast<std::size_t>(needed), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), needed, nullptr, nullptr);
  return out;
}

std::wstring to_utf16(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int needed = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  if (needed <= 0) return {};
  std::wstring out(static_cast<std::size_t>(needed), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), needed);
  return out;
}

namespace {

std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and writes its address through the buffer
  // argument, hence the cast; LocalFree releases it. IGNORE_INSERTS leaves placeholders such as %1
  // as they are, because no arguments are passed for them.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // An unknown code leaves the buffer null and the length 0, which gives an empty message and, in
  // with_code, the plain "error 0x..." form.
  std::wstring message(buffer != nullptr ? buffer : L"", length);
  if (buffer != nullptr) LocalFree(buffer);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                              message.back() == L' ')) {
    message.pop_back();
  }
  return to_utf8(message).value_or(std::string());
}

std::string with_code(std::string message, DWORD code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
  if (message.empty()) return std::string("error ") + hex;
  return message + " (" + hex + ")";
}

}  // namespace

std::string hresult_text(HRESULT result) {
  const auto code = static_cast<DWORD>(result);
  return with_code(system_message(code), code);
}

std::string win32_error_text(DWORD error) { return with_code(system_message(error), error); }

}  // namespace vantorell::win

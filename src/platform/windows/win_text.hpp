#pragma once
// Text at the Win32 boundary: UTF-16 from and to UTF-8, and the display text
// of Windows error codes.
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace vantorell::win {

// UTF-16 to UTF-8. Nothing when the text is not valid UTF-16 (an unpaired
// surrogate), so callers can treat it as unreadable instead of guessing.
std::optional<std::string> to_utf8(std::wstring_view text);
// UTF-16 to UTF-8, an unpaired surrogate becoming U+FFFD: for text that is
// shown rather than used as a name.
std::string to_utf8_lossy(std::wstring_view text);
// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::wstring to_utf16(std::string_view text);

// The system's message for an HRESULT or Win32 error code, without the
// trailing line break, followed by the code in hex so that unknown codes
// stay recognisable: "Element not found. (0x80070490)".
std::string hresult_text(HRESULT result);
std::string win32_error_text(DWORD error);

}  // namespace vantorell::win

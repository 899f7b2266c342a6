// Text at the Win32 boundary.
#include <gtest/gtest.h>

#include "platform/windows/win_text.hpp"

namespace vantorell::win {
namespace {

TEST(WinText, Utf16RoundTripsAndRejectsLoneSurrogates) {
  const std::string text = "Mikrofon (\xc3\xbc) \xf0\x9f\x8e\xa4";  // includes a non-BMP character
  const std::wstring wide = to_utf16(text);
  EXPECT_EQ(wide.size(), 15U);
  EXPECT_EQ(to_utf8(wide), text);
  EXPECT_EQ(to_utf8(L""), std::string());
  const wchar_t lone[] = {L'a', static_cast<wchar_t>(0xD800), L'b', 0};
  EXPECT_FALSE(to_utf8(lone));
}

TEST(WinText, ErrorTextsCarryTheCode) {
  const std::string denied = hresult_text(E_ACCESSDENIED);
  EXPECT_NE(denied.find("(0x80070005)"), std::string::npos) << denied;
  EXPECT_GT(denied.size(), std::string(" (0x80070005)").size());
  EXPECT_EQ(denied.find('\n'), std::string::npos);
  // A code the system has no message for still says which it was.
  EXPECT_EQ(hresult_text(static_cast<HRESULT>(0xA0001234)), "error 0xA0001234");
}

}  // namespace
}  // namespace vantorell::win

// The question before the page may read a file: the user's button is the
// answer, and a dialog that cannot be answered otherwise is closed as a No.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <thread>

#include "platform/windows/webview/file_consent_dialog.hpp"

namespace vantorell::win {
namespace {

BOOL CALLBACK find_titled(HWND window, LPARAM found) {
  wchar_t title[64] = {};
  GetWindowTextW(window, title, 64);
  if (IsWindowVisible(window) && std::wstring(title) == L"Vantorell") {
    *reinterpret_cast<HWND*>(found) = window;
    return FALSE;
  }
  return TRUE;
}

HWND question_of(DWORD thread) {
  HWND found = nullptr;
  EnumThreadWindows(thread, find_titled, reinterpret_cast<LPARAM>(&found));
  return found;
}

// Takes `button` of the question on `thread` once it is up and "Attach" is
// armed; a question still up long after is closed, so that a failure never
// leaves the test waiting.
void take_button(DWORD thread, int button) {
  HWND dialog = nullptr;
  for (int i = 0; i < 400 && dialog == nullptr; ++i) {
    Sleep(50);
    dialog = question_of(thread);
  }
  if (dialog == nullptr) return;
  Sleep(1500);
  SendMessageW(dialog, TDM_CLICK_BUTTON, static_cast<WPARAM>(button), 0);
  for (int i = 0; i < 200 && IsWindow(dialog); ++i) Sleep(50);
  if (IsWindow(dialog)) PostMessageW(dialog, WM_CLOSE, 0, 0);
}

TEST(FileConsentDialog, TheAnswerIsTheButtonTheUserTakes) {
  const DWORD self = GetCurrentThreadId();
  std::thread attach([self] { take_button(self, kAttachButtonId); });
  EXPECT_TRUE(ask_user_to_read_file(nullptr, R"(C:\users\me\notes.txt)"));
  attach.join();
  std::thread cancel([self] { take_button(self, IDCANCEL); });
  EXPECT_FALSE(ask_user_to_read_file(nullptr, R"(C:\users\me\notes.txt)"));
  cancel.join();
}

}  // namespace
}  // namespace vantorell::win

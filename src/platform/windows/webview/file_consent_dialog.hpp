#pragma once
// The question the user answers before the page may read a file it named:
// a task dialog owned by the window that names the path. Main thread only.
#include <windows.h>

#include <string>

namespace vantorell::win {

// The command id of the dialog's "Attach" button.
inline constexpr int kAttachButtonId = 100;

// Asks as a modal dialog owned by `owner` (which may be null) and returns
// the answer: true for "Attach", false for "Cancel", Escape or closing it.
// While it is open its own message loop runs the thread's other messages
// (the tray, queued tasks, the web view), so the program keeps answering;
// only the owner takes no input.
bool ask_user_to_read_file(HWND owner, const std::string& path);

}  // namespace vantorell::win

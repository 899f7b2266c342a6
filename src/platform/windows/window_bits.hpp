#pragma once
// The Win32 pieces of the overlay window and the log folder that the
// web-view host calls: capture exclusion, no taskbar button, showing a
// folder in the file manager.
#include <windows.h>

#include <filesystem>
#include <optional>

#include "core/result.hpp"

namespace vantorell::win {

// Keeps the window out of screen captures and screen sharing. False when
// the system refuses (older Windows versions): the window then simply stays
// capturable, which callers accept without a report.
bool exclude_from_capture(HWND window);

// Gives the window no taskbar button (a tool window, never an app window).
// Call before the window is first shown: the taskbar reads the styles then.
void remove_taskbar_button(HWND window);

// Shows a folder in the file manager: the Shell's open-and-select on the
// folder, then the "explore" verb of the folder class when that fails. The
// error carries the system's text of the last failure.
Status open_folder_in_shell(const std::filesystem::path& folder);

// The application's log folder: "logs" in the application's folder under
// the user's local application data folder; nothing when that is unknown.
std::optional<std::filesystem::path> app_log_dir();

}  // namespace vantorell::win

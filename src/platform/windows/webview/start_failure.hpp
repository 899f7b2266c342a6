#pragma once
// Telling the user why the program cannot start its window.
#include <string_view>

namespace vantorell::win {

// The exit code of a program that cannot show its window at all.
inline constexpr int kNoWebViewExitCode = 1;

// Writes `text` to the day's log file and to the standard error stream when
// one is attached (started from a console or with its output redirected); a
// program started from the desktop has none, and shows a message box too.
void report_start_failure(std::string_view text);
// The same without the log line, for a caller that logs through the
// application's own logger.
void show_start_failure(std::string_view text);

}  // namespace vantorell::win

#pragma once
// Every event the native side sends to the page. The page's event map
// (web/src/native.ts) lists the same names, and a test holds the two
// together; a name outside this table reaches no listener, so the
// application refuses to send it.
#include <algorithm>
#include <array>
#include <string_view>

namespace vantorell::ipc {

inline constexpr std::array<std::string_view, 15> kEventNames{
    "audio-level",      "audio-level-speaker", "audio-levels", "scan-round",  "tracking-id",   "gemini-status",
    "transcript-final", "suggestion-delta",    "suggestion-done", "interviewer-text", "turn-signal",
    "tts-start",        "server-error",        "upload-status",   "debug-log",
};

constexpr bool is_event_name(std::string_view name) {
  return std::find(kEventNames.begin(), kEventNames.end(), name) != kEventNames.end();
}

}  // namespace vantorell::ipc

#pragma once
// What the user did in the window, as the windowing system reported it to
// the native side: the page cannot forge either record. A script in the
// page can call any command at any moment; opening an address in the
// system's browser and reading a file the page names both need one of these
// proofs that a person asked for it.
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vantorell::framework {

using ConsentClock = std::chrono::steady_clock;

// How long after a press in the window an address may still be opened: a
// click is answered within milliseconds, a page's script that waits for a
// press to come by chance gets little from it.
inline constexpr std::chrono::milliseconds kPressWindow{1000};

// How long a path dropped on the window may be read without asking: the
// page reads it as part of handling the drop.
inline constexpr std::chrono::seconds kDropLifetime{60};

// The last mouse button or key press in the window. Each press vouches for
// one use at most, within kPressWindow. Thread-safe.
class RecentPress {
 public:
  void record(ConsentClock::time_point at);
  // True, and the press spent, when one came within kPressWindow before
  // `now`.
  bool take(ConsentClock::time_point now);

 private:
  std::mutex mutex_;
  bool pressed_ = false;
  ConsentClock::time_point at_{};
};

// Paths of files the user dropped on the window. Each is good for one read
// of exactly that path, within kDropLifetime. Thread-safe.
class DroppedFiles {
 public:
  // Older records than this many go first: a drop carries a handful.
  static constexpr std::size_t kMaxRecords = 64;

  void record(const std::vector<std::string>& paths, ConsentClock::time_point at);
  // True, and the record spent, when `path` was dropped within
  // kDropLifetime before `now`.
  bool take(std::string_view path, ConsentClock::time_point now);

 private:
  struct Dropped {
    std::string path;
    ConsentClock::time_point at;
  };
  std::mutex mutex_;
  std::deque<Dropped> dropped_;
};

// The user's answer to a page's request to read a file.
enum class FileConsent { Allowed, Refused, Busy };

// The path as a dialog may show it: control characters, bidirectional
// overrides and invalid UTF-8 become U+FFFD, so that a path cannot pass
// itself off as another on the screen (a line break before a harmless
// name, a right-to-left override that turns "txt.exe" around).
std::string path_for_display(std::string_view path);

}  // namespace vantorell::framework

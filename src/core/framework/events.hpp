#pragma once
// The page's event subscriptions ("plugin:event|listen"/"unlisten"). A
// backend forwards an emitted event to the page only while the page listens
// to it. Thread-safe.
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/log/log.hpp"

namespace vantorell::framework {

// Whether App::emit treats a name outside the page's event map as fatal: in
// a debug build it is, so that a misspelt name fails the first test that
// sends it; a release build writes a log line and sends nothing.
#ifdef NDEBUG
inline constexpr bool kUnknownEventIsFatal = false;
#else
inline constexpr bool kUnknownEventIsFatal = true;
#endif

// Says through `logger` (the standard error stream only when there is none)
// that `event` is not one of the page's events, then ends the program when
// `fatal`.
void refuse_unknown_event(std::string_view event, log::Logger* logger, bool fatal = kUnknownEventIsFatal);

class EventRegistry {
 public:
  // Registers a listener and returns its id (never 0).
  std::uint64_t listen(const std::string& event);
  // Removes a listener; unknown ids are ignored.
  void unlisten(const std::string& event, std::uint64_t id);
  bool is_listened(std::string_view event) const;
  // Drops every listener (the page was reloaded).
  void clear();

 private:
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners_;
};

}  // namespace vantorell::framework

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

namespace vantorell::framework {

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

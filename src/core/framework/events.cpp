/*
 * Keeps the listener ids of each event name under one mutex; a name stays in the map only while it
 * has an id, so is_listened needs just a key lookup.
 */
#include "core/framework/events.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace vantorell::framework {

void refuse_unknown_event(std::string_view event, log::Logger* logger, bool fatal) {
  log::write_plain(logger, fmt::format("[ipc] emit: unknown event {}, not sent", event));
  if (fatal) std::abort();
}

std::uint64_t EventRegistry::listen(const std::string& event) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  listeners_[event].insert(id);
  return id;
}

void EventRegistry::unlisten(const std::string& event, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  it->second.erase(id);
  if (it->second.empty()) listeners_.erase(it);
}

bool EventRegistry::is_listened(std::string_view event) const {
  std::lock_guard lock(mutex_);
  return listeners_.find(event) != listeners_.end();
}

// next_id_ keeps counting on, so an id handed out before the clear can't remove a listener
// registered after it.
void EventRegistry::clear() {
  std::lock_guard lock(mutex_);
  listeners_.clear();
}

}  // namespace vantorell::framework

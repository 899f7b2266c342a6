#include "core/framework/events.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace vantorell::framework {

void refuse_unknown_event(std::string_view event, bool fatal) {
  fmt::print(stderr, "[ipc] emit: unknown event {}, not sent\n", event);
  std::fflush(stderr);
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

void EventRegistry::clear() {
  std::lock_guard lock(mutex_);
  listeners_.clear();
}

}  // namespace vantorell::framework

#pragma once
// An event sink that keeps what it is sent: enough for the domain's tests,
// which need no application around them.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/base/event_sink.hpp"

namespace vantorell::test {

class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view name, const boost::json::value& payload) override {
    const std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(name), payload);
  }
  std::vector<std::pair<std::string, boost::json::value>> events() const {
    const std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, boost::json::value>> events_;
};

}  // namespace vantorell::test

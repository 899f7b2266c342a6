#pragma once
// Where the domain (audio, relay, upload, log) sends its events: the
// application in the program, a recording sink in tests. The domain knows
// nothing more of the application than this.
#include <boost/json/value.hpp>

#include <memory>
#include <string_view>

namespace vantorell {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends an event with its JSON payload to every listener. Safe from any
  // thread; a failed delivery is ignored.
  virtual void emit(std::string_view name, const boost::json::value& payload) = 0;
};

// A share that keeps the sink alive for a thread or a task that outlives
// its caller.
using EventSinkPtr = std::shared_ptr<EventSink>;

}  // namespace vantorell

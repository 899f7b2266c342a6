#pragma once
// What the server reports about its sources and sinks, copied out of the
// introspection callbacks (whose data lives only for the callback).
#include <pulse/channelmap.h>
#include <pulse/sample.h>

#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/pulse/pulse_connection.hpp"

namespace vantorell::pulse {

struct DeviceEntry {
  std::string name;         // empty when it is not valid UTF-8
  std::string description;  // empty when missing or not valid UTF-8
  pa_sample_spec spec{};
  pa_channel_map channel_map{};
  // Sources: whether it is the monitor of a sink. Sinks: false.
  bool is_monitor = false;
  // Sinks: the name of the monitor source that carries what the sink plays.
  std::string monitor_source;
};

struct ServerSnapshot {
  std::optional<std::string> default_source;
  std::optional<std::string> default_sink;
  std::vector<DeviceEntry> sources;  // in the server's order
  std::vector<DeviceEntry> sinks;
};

// Takes the connection's lock itself. Error: the server's text.
Result<ServerSnapshot> read_snapshot(Connection& connection);

}  // namespace vantorell::pulse

#pragma once
// The audio subsystem as the command dispatcher and the relay see it.
#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/event_sink.hpp"
#include "core/log/log.hpp"
#include "core/result.hpp"

namespace vantorell::audio {

// 1,600 signed 16-bit little-endian mono samples at 16 kHz: 3,200 bytes.
using AudioChunk = std::vector<std::uint8_t>;

// The sending end of a bounded channel of chunks. Destroying it closes the
// channel. try_send never waits: false when the channel is full or closed.
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  virtual bool try_send(AudioChunk chunk) = 0;
};
using ChunkSinkPtr = std::unique_ptr<ChunkSink>;

struct AudioDevice {
  std::string name;
  std::string display_name;
  bool is_input = true;
  bool is_default = false;
  bool is_monitor = false;
};

struct DeviceLevel {
  std::string name;
  float rms = 0.0F;
};

boost::json::value to_json(const AudioDevice& device);
boost::json::value to_json(const DeviceLevel& level);

class Backend;

// The active capture endpoints, then the render endpoints as loopback sources.
Result<std::vector<AudioDevice>> list_audio_devices(Backend& backend);

// Probes each endpoint in turn (one probe thread at a time). A probe that
// fails abnormally is reported through `logger` (none: the console).
std::vector<DeviceLevel> scan_levels(Backend& backend, const std::vector<std::string>& ids,
                                     log::Logger* logger = nullptr);

}  // namespace vantorell::audio

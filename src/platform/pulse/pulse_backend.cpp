/*
 * Turns a fresh snapshot of the server's sources and sinks into an endpoint list, or into one
 * opened endpoint that can start a record stream. Listing and opening both take the shared
 * connection first and then read the snapshot anew, so no device list is kept between calls.
 * Opening resolves the id to a name, looks it up among the sources and then the sinks, and gives
 * the entry's format and record source to an endpoint object. That object holds the connection,
 * and a stream exists only once it is started.
 */
#include "platform/pulse/pulse_backend.hpp"

#include <pulse/channelmap.h>
#include <pulse/sample.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "core/audio/capture.hpp"
#include "platform/pulse/pulse_capture.hpp"
#include "platform/pulse/pulse_connection.hpp"
#include "platform/pulse/pulse_format.hpp"
#include "platform/pulse/pulse_introspect.hpp"
#include "platform/pulse/pulse_output.hpp"

namespace vantorell::pulse {

namespace {

using audio::DataFlow;
using audio::SetupError;
using audio::SetupStage;

// The result points into `entries`, so it is valid only while the snapshot that owns them lives;
// null means no match. With `skip_monitors`, a monitor is passed over even when its name matches.
const DeviceEntry* find_by_name(const std::vector<DeviceEntry>& entries, const std::string& name,
                                bool skip_monitors) {
  const auto found = std::find_if(entries.begin(), entries.end(), [&](const DeviceEntry& entry) {
    return !(skip_monitors && entry.is_monitor) && entry.name == name;
  });
  return found == entries.end() ? nullptr : &*found;
}

// A monitor is no capture endpoint, so a server whose default source is a
// monitor (a machine without a microphone) has no default capture endpoint.
std::optional<std::string> default_capture_id(const ServerSnapshot& snapshot) {
  if (snapshot.default_source &&
      find_by_name(snapshot.sources, *snapshot.default_source, true) != nullptr) {
    return snapshot.default_source;
  }
  return std::nullopt;
}

// A default sink that the server names but the snapshot doesn't list counts as no default, so an
// id returned from here can be found again in the same snapshot.
std::optional<std::string> default_render_id(const ServerSnapshot& snapshot) {
  if (snapshot.default_sink && find_by_name(snapshot.sinks, *snapshot.default_sink, false)) {
    return snapshot.default_sink;
  }
  return std::nullopt;
}

audio::EndpointInfo endpoint_info(const DeviceEntry& entry) {
  return {entry.name, entry.description};
}

// pa_stream_new refuses a map that is invalid or whose channel count differs from the spec's. Such
// a map becomes nullopt here, which start() passes on as null, and PulseAudio then picks its
// default map for the channel count.
std::optional<pa_channel_map> usable_channel_map(const DeviceEntry& entry) {
  if (pa_channel_map_valid(&entry.channel_map) != 0 &&
      entry.channel_map.channels == entry.spec.channels) {
    return entry.channel_map;
  }
  return std::nullopt;
}

class PulseEndpoint final : public audio::OpenEndpoint {
 public:
  PulseEndpoint(std::shared_ptr<Connection> connection, DataFlow flow, CaptureFormat format,
                std::optional<pa_channel_map> channel_map, std::string record_source)
      : connection_(std::move(connection)),
        flow_(flow),
        format_(format),
        channel_map_(channel_map),
        record_source_(std::move(record_source)) {}

  DataFlow flow() const override { return flow_; }
  const audio::MixFormat& format() const override { return format_.mix; }

  // Each call makes a new stream on the shared connection. If it fails to start, the stream is
  // destroyed on return and only its error is passed on.
  Result<std::unique_ptr<audio::CaptureStream>, SetupError> start() override {
    auto stream = std::make_unique<PulseCaptureStream>(connection_);
    if (auto started =
            stream->start(record_source_, format_.stream_spec, channel_map_, chunk_bytes());
        !started) {
      return started.error();
    }
    return std::unique_ptr<audio::CaptureStream>(std::move(stream));
  }

 private:
  // The device bytes that make one chunk of capture output.
  std::size_t chunk_bytes() const {
    const auto ratio = audio::capture_ratio(format_.mix.sample_rate).ratio;
    // The ratio is widened to size_t first, so the product is computed in that type. With a ratio
    // of 3 and 16-bit stereo (4 bytes a frame), a chunk is 3 * kChunkSamples * 4 bytes.
    return std::size_t{ratio} * audio::kChunkSamples * format_.mix.block_align;
  }

  std::shared_ptr<Connection> connection_;
  DataFlow flow_;
  CaptureFormat format_;
  std::optional<pa_channel_map> channel_map_;
  std::string record_source_;  // the source itself, or the sink's monitor
};

// The id asked for, or the default of `default_flow` for an empty id.
Result<std::string, SetupError> resolve_id(const ServerSnapshot& snapshot, const std::string& id,
                                           DataFlow default_flow) {
  // A given id is returned unchecked, and `default_flow` plays no part; open() finds out whether
  // the name exists and which flow it has.
  if (!id.empty()) {
    return id;
  }
  const bool capture = default_flow == DataFlow::Capture;
  auto default_id = capture ? default_capture_id(snapshot) : default_render_id(snapshot);
  if (!default_id) {
    return SetupError{SetupStage::Device, capture ? "no default audio capture endpoint"
                                                  : "no default audio render endpoint"};
  }
  return *default_id;
}

Result<std::unique_ptr<audio::OpenEndpoint>, SetupError> open_found(
    std::shared_ptr<Connection> connection, const DeviceEntry& entry, DataFlow flow,
    std::string record_source) {
  // Checked before capture_format_for, which derives the frame size from the spec without
  // validating it.
  if (pa_sample_spec_valid(&entry.spec) == 0) {
    return SetupError{SetupStage::Format, "unsupported sample format of " + entry.name};
  }
  // Only a sink can fail here, when its monitor's name was missing or unreadable; a source is
  // found by its own non-empty name.
  if (record_source.empty()) {
    return SetupError{SetupStage::Device, "no monitor source for " + entry.name};
  }
  return std::unique_ptr<audio::OpenEndpoint>(
      std::make_unique<PulseEndpoint>(std::move(connection), flow, capture_format_for(entry.spec),
                                      usable_channel_map(entry), std::move(record_source)));
}

class PulseBackend final : public audio::Backend {
 public:
  Result<audio::EndpointList> list_endpoints() override {
    auto connection = Connection::open();
    if (!connection) {
      return connection.error();
    }
    auto snapshot = read_snapshot(*connection.value());
    if (!snapshot) {
      return snapshot.error();
    }
    audio::EndpointList list;
    for (const DeviceEntry& source : snapshot->sources) {
      if (!source.is_monitor) {
        list.capture.push_back(endpoint_info(source));
      }
    }
    for (const DeviceEntry& sink : snapshot->sinks) {
      list.render.push_back(endpoint_info(sink));
    }
    list.default_capture_id = default_capture_id(snapshot.value());
    list.default_render_id = default_render_id(snapshot.value());
    return list;
  }

  Result<std::unique_ptr<audio::OpenEndpoint>, SetupError> open(const std::string& id,
                                                                DataFlow default_flow) override {
    auto connection = Connection::open();
    if (!connection) {
      // Connection and snapshot failures are re-wrapped with the Enumerator stage, which tells
      // them apart from the Device errors for a missing default or an unknown name.
      return SetupError{SetupStage::Enumerator, connection.error().text};
    }
    auto snapshot = read_snapshot(*connection.value());
    if (!snapshot) {
      return SetupError{SetupStage::Enumerator, snapshot.error().text};
    }
    auto name = resolve_id(snapshot.value(), id, default_flow);
    if (!name) {
      return name.error();
    }
    // Sources and sinks share one namespace on the server, so at most one
    // of the two lookups finds the name.
    if (const DeviceEntry* source = find_by_name(snapshot->sources, name.value(), true)) {
      // The lookup skipped monitors, so asking for one by its own name ends in the error below.
      // Moving the connection away leaves the entry intact, because the snapshot holds its own
      // copies.
      return open_found(std::move(connection.value()), *source, DataFlow::Capture, source->name);
    }
    if (const DeviceEntry* sink = find_by_name(snapshot->sinks, name.value(), false)) {
      // The format comes from the sink while the recording comes from its monitor. The flow is
      // Render whatever `default_flow` was.
      return open_found(std::move(connection.value()), *sink, DataFlow::Render,
                        sink->monitor_source);
    }
    return SetupError{SetupStage::Device, "no such audio endpoint: " + name.value()};
  }

  Result<std::unique_ptr<audio::OutputStream>, audio::OutputError> open_output(
      std::uint32_t sample_rate, std::uint16_t channels, log::LoggerPtr /*logger*/) override {
    return open_playback(sample_rate, channels);
  }
};

}  // namespace

std::shared_ptr<audio::Backend> make_backend() { return std::make_shared<PulseBackend>(); }

}  // namespace vantorell::pulse

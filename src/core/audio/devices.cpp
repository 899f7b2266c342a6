/*
 * Flattens a backend's two endpoint lists into one device list, capture endpoints first, each
 * group in the order the backend gave. A failed listing is passed on as its error.
 */
#include <optional>
#include <string>
#include <vector>

#include "core/audio/audio.hpp"
#include "core/audio/endpoints.hpp"

namespace vantorell::audio {
namespace {

// With no default known, no device is marked, not even one whose id is empty.
bool is_default_id(const std::string& id, const std::optional<std::string>& default_id) {
  return default_id.has_value() && *default_id == id;
}

}  // namespace

Result<std::vector<AudioDevice>> list_audio_devices(Backend& backend) {
  auto listed = backend.list_endpoints();
  if (!listed) return listed.error();
  const EndpointList& endpoints = listed.value();

  std::vector<AudioDevice> devices;
  devices.reserve(endpoints.capture.size() + endpoints.render.size());
  for (const auto& endpoint : endpoints.capture) {
    // Defaults are matched per direction, so one microphone and one loopback entry can both be
    // marked as default.
    devices.push_back({endpoint.id, endpoint.friendly_name, true,
                       is_default_id(endpoint.id, endpoints.default_capture_id), false});
  }
  // Render endpoints are offered as loopback sources of the system audio.
  for (const auto& endpoint : endpoints.render) {
    devices.push_back({endpoint.id, endpoint.friendly_name + " (Loopback)", true,
                       is_default_id(endpoint.id, endpoints.default_render_id), true});
  }
  return devices;
}

}  // namespace vantorell::audio

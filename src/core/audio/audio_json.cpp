#include "core/audio/audio_json.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <array>
#include <charconv>
#include <cmath>

namespace vantorell::audio {

boost::json::value json_number(float value) {
  // JSON has no NaN or infinity (a probe of NaN samples measures NaN); the
  // serialiser would write them as text no parser takes, so they go out as null.
  if (!std::isfinite(value)) return nullptr;
  std::array<char, 64> text{};
  const auto printed = std::to_chars(text.data(), text.data() + text.size(), value);
  double widened = static_cast<double>(value);
  std::from_chars(text.data(), printed.ptr, widened);
  return widened;
}

boost::json::value to_json(const AudioDevice& device) {
  return boost::json::object{{"name", device.name},
                             {"display_name", device.display_name},
                             {"is_input", device.is_input},
                             {"is_default", device.is_default},
                             {"is_monitor", device.is_monitor}};
}

boost::json::value to_json(const DeviceLevel& level) {
  return boost::json::object{{"name", level.name}, {"rms", json_number(level.rms)}};
}

boost::json::value to_json(const AudioLevel& level) {
  return boost::json::object{{"rms", json_number(level.rms)}, {"peak", json_number(level.peak)}};
}

boost::json::value scan_round_json(const std::vector<DeviceLevel>& devices) {
  boost::json::array list;
  list.reserve(devices.size());
  for (const auto& device : devices) list.push_back(to_json(device));
  return boost::json::object{{"devices", std::move(list)}};
}

}  // namespace vantorell::audio

#pragma once
#include <boost/json/value.hpp>

#include <vector>

#include "core/audio/audio.hpp"
#include "core/audio/convert.hpp"

namespace vantorell::audio {

// A 32-bit level as a JSON number: the double nearest to the float's
// shortest decimal form, so 0.1F reads 0.1 on the page, not 0.100000001.
// NaN and infinities, which JSON cannot hold, give null.
boost::json::value json_number(float value);

boost::json::value to_json(const AudioLevel& level);
// The payload of "scan-round": {"devices": [DeviceLevel ...]}.
boost::json::value scan_round_json(const std::vector<DeviceLevel>& devices);

}  // namespace vantorell::audio

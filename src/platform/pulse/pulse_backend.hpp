#pragma once
// The PulseAudio endpoint backend (also serves PipeWire through
// pipewire-pulse).
//
// Capture endpoints are the server's sources that are not monitors; render
// endpoints are its sinks, captured by loopback through their monitor
// sources. Endpoint ids are the server's names, friendly names its
// descriptions, and the defaults its default source and sink. The server is
// the one the environment names (PULSE_SERVER, XDG_RUNTIME_DIR); none is
// ever started.
#include <memory>

#include "core/audio/endpoints.hpp"

namespace vantorell::pulse {

std::shared_ptr<audio::Backend> make_backend();

}  // namespace vantorell::pulse

#pragma once
// What one fragment of a record stream adds to the capture queue. Kept free
// of libpulse so that it can be tested without a server.
#include <cstddef>
#include <cstdint>
#include <deque>

namespace vantorell::pulse {

// pa_stream_peek hands out either `bytes` of audio or, for a hole in the
// stream (data that never reached the server), no data and the hole's size.
// A hole is written as silence of its length: dropping it would pull every
// later sample of this source earlier, against the other source of a stereo
// recording. Zero bytes are silence in every format the stream is opened
// with (signed integers and floats).
inline void append_fragment(std::deque<std::uint8_t>& queue, const void* data, std::size_t bytes) {
  if (data == nullptr) {
    queue.insert(queue.end(), bytes, std::uint8_t{0});
    return;
  }
  const auto* first = static_cast<const std::uint8_t*>(data);
  queue.insert(queue.end(), first, first + bytes);
}

}  // namespace vantorell::pulse

#pragma once
// Reading a shared, event-driven capture stream: everything the endpoint
// holds is taken at each wake, so that a capture thread that was held up (a
// busy machine, a slow chunk) catches up within the endpoint's buffer
// instead of falling behind for good.
#include <windows.h>
#include <audioclient.h>

#include <cstddef>
#include <cstdint>
#include <deque>

#include "core/result.hpp"

namespace vantorell::win {

// The capture buffer asked of the endpoint: room for this long a stall of
// the capture thread before the endpoint must drop audio (100 ns units).
inline constexpr REFERENCE_TIME kCaptureBufferDuration = 2'000'000;  // 200 ms

// What one read took.
struct CaptureRead {
  std::size_t packets = 0;
  // Packets the endpoint marked as following audio it had to drop.
  std::size_t discontinuities = 0;
};

// Takes every packet waiting in `capture`, appending its frames' bytes
// (`block_align` each) to `queue` as delivered. Error: the text of a
// failed call (a removed endpoint, for one); what was read before it stays
// in `queue`.
Result<CaptureRead> read_waiting_packets(IAudioCaptureClient& capture, std::size_t block_align,
                                         std::deque<std::uint8_t>& queue);

}  // namespace vantorell::win

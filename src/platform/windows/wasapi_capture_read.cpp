/*
 * Drains a capture client into a byte queue, one GetBuffer and ReleaseBuffer pair per packet,
 * until nothing is waiting or a call fails.
 */
#include "platform/windows/wasapi_capture_read.hpp"

#include "platform/windows/wasapi_format.hpp"

namespace vantorell::win {

Result<CaptureRead> read_waiting_packets(IAudioCaptureClient& capture, std::size_t block_align,
                                         std::deque<std::uint8_t>& queue) {
  CaptureRead read;
  while (true) {
    UINT32 next_frames = 0;
    HRESULT hr = capture.GetNextPacketSize(&next_frames);
    if (FAILED(hr)) return make_error(audio_error_text(hr));
    if (next_frames == 0) return read;

    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    hr = capture.GetBuffer(&data, &frames, &flags, nullptr, nullptr);
    if (FAILED(hr)) return make_error(audio_error_text(hr));
    // This is a success code, so the FAILED test lets it through. No packet is held, so there is
    // nothing to release.
    if (hr == AUDCLNT_S_BUFFER_EMPTY) return read;
    // The silence flag is not looked at: the bytes go on as the endpoint
    // delivered them.
    if ((flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) != 0) ++read.discontinuities;
    // 480 frames of 8 bytes append 3840 bytes. The copy must precede ReleaseBuffer, after which
    // data is no longer valid.
    if (data != nullptr) queue.insert(queue.end(), data, data + static_cast<std::size_t>(frames) * block_align);
    hr = capture.ReleaseBuffer(frames);
    ++read.packets;
    if (FAILED(hr)) return make_error(audio_error_text(hr));
  }
}

}  // namespace vantorell::win

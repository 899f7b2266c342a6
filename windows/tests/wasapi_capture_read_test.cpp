// Reading a capture stream: every packet the endpoint holds is taken at each
// wake, so that a capture thread held up for a while loses nothing that the
// endpoint's buffer kept. Against a double of the capture client that fills
// like an endpoint and drops what its buffer cannot hold.
#include <gtest/gtest.h>

#include "platform/windows/wasapi_capture_read.hpp"
#include "platform/windows/wasapi_format.hpp"

#include <cstdint>
#include <deque>
#include <numeric>
#include <utility>
#include <vector>

namespace vantorell::win {
namespace {

constexpr std::size_t kBlockAlign = 4;

// An endpoint's capture buffer: a packet arrives every period, one that
// finds the buffer full is dropped (the next packet kept then carries the
// discontinuity flag), and each frame holds its own running number so that
// what was read shows what was lost.
class CaptureClientDouble final : public IAudioCaptureClient {
 public:
  CaptureClientDouble(UINT32 frames_per_packet, std::size_t capacity_packets)
      : frames_per_packet_(frames_per_packet), capacity_packets_(capacity_packets) {}

  // The endpoint's clock: `count` more periods have passed. A full buffer
  // has no room for the new packet, which is lost; the next one kept
  // carries the discontinuity flag.
  void deliver(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      Packet packet;
      for (UINT32 frame = 0; frame < frames_per_packet_; ++frame) packet.frames.push_back(next_frame_++);
      if (packets_.size() == capacity_packets_) {
        dropped_before_next_ = true;
        continue;
      }
      packet.discontinuity = std::exchange(dropped_before_next_, false);
      packets_.push_back(packet);
    }
  }

  HRESULT fail_with = S_OK;  // every later call fails so
  std::size_t released = 0;

  HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* frames) override {
    if (FAILED(fail_with)) return fail_with;
    *frames = packets_.empty() ? 0 : static_cast<UINT32>(packets_.front().frames.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64*, UINT64*) override {
    if (FAILED(fail_with)) return fail_with;
    if (packets_.empty()) {
      *data = nullptr;
      *frames = 0;
      *flags = 0;
      return AUDCLNT_S_BUFFER_EMPTY;
    }
    held_ = packets_.front();
    *data = reinterpret_cast<BYTE*>(held_.frames.data());
    *frames = static_cast<UINT32>(held_.frames.size());
    *flags = held_.discontinuity ? AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY : 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames) override {
    if (FAILED(fail_with)) return fail_with;
    if (packets_.empty() || frames != packets_.front().frames.size()) return AUDCLNT_E_INVALID_SIZE;
    packets_.pop_front();
    ++released;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

 private:
  struct Packet {
    std::vector<std::uint32_t> frames;  // one 4-byte frame each
    bool discontinuity = false;
  };
  UINT32 frames_per_packet_;
  std::size_t capacity_packets_;
  std::deque<Packet> packets_;
  Packet held_;
  std::uint32_t next_frame_ = 0;
  bool dropped_before_next_ = false;
};

// The running numbers of the frames in `queue`.
std::vector<std::uint32_t> frame_numbers(const std::deque<std::uint8_t>& queue) {
  std::vector<std::uint32_t> numbers;
  for (std::size_t at = 0; at + kBlockAlign <= queue.size(); at += kBlockAlign) {
    numbers.push_back(static_cast<std::uint32_t>(queue[at] | queue[at + 1] << 8 | queue[at + 2] << 16 |
                                                 static_cast<std::uint32_t>(queue[at + 3]) << 24));
  }
  return numbers;
}

std::vector<std::uint32_t> first_numbers(std::size_t count) {
  std::vector<std::uint32_t> numbers(count);
  std::iota(numbers.begin(), numbers.end(), 0U);
  return numbers;
}

// A steady stream of 10 ms packets (480 frames at 48 kHz) into a buffer of
// 20 of them, read once per packet, with stalls of the reader in between
// that the buffer can hold: one wake after each stall takes the whole
// backlog, and every frame arrives once, in order.
TEST(WasapiCaptureRead, AStallWithinTheBufferLosesNothing) {
  CaptureClientDouble endpoint(480, 20);
  std::deque<std::uint8_t> queue;
  std::size_t delivered = 0;
  const auto wake_after = [&](std::size_t periods) {
    endpoint.deliver(periods);
    delivered += periods;
    auto read = read_waiting_packets(endpoint, kBlockAlign, queue);
    EXPECT_TRUE(read) << read.error().text;
    return read ? read.value() : CaptureRead{};
  };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(wake_after(1).packets, 1u);
  const CaptureRead after_stall = wake_after(15);
  EXPECT_EQ(after_stall.packets, 15u);
  EXPECT_EQ(after_stall.discontinuities, 0u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(wake_after(1).packets, 1u);
  EXPECT_EQ(wake_after(20).packets, 20u);  // a stall of the buffer's whole length
  EXPECT_EQ(wake_after(0).packets, 0u);    // a wake with nothing waiting
  EXPECT_EQ(frame_numbers(queue), first_numbers(delivered * 480));
}

// A stall longer than the buffer loses the audio that found it full, as the
// endpoint says with its flag; the read still takes all that was kept and
// counts the flag once.
TEST(WasapiCaptureRead, AStallPastTheBufferIsCountedAsADiscontinuity) {
  CaptureClientDouble endpoint(480, 20);
  std::deque<std::uint8_t> queue;
  endpoint.deliver(25);
  auto read = read_waiting_packets(endpoint, kBlockAlign, queue);
  ASSERT_TRUE(read);
  EXPECT_EQ(read.value().packets, 20u);
  EXPECT_EQ(read.value().discontinuities, 0u);  // the flag comes with the next packet kept
  endpoint.deliver(1);
  read = read_waiting_packets(endpoint, kBlockAlign, queue);
  ASSERT_TRUE(read);
  EXPECT_EQ(read.value().discontinuities, 1u);
  auto expected = first_numbers(20 * 480);
  for (std::uint32_t frame = 25 * 480; frame < 26 * 480; ++frame) expected.push_back(frame);
  EXPECT_EQ(frame_numbers(queue), expected);  // packets 20 to 24 found the buffer full
}

// A failing endpoint (removed, say) ends the read with its reason; what was
// read before stays queued.
TEST(WasapiCaptureRead, AFailedCallEndsTheReadWithItsReason) {
  CaptureClientDouble endpoint(480, 20);
  std::deque<std::uint8_t> queue;
  endpoint.deliver(2);
  ASSERT_TRUE(read_waiting_packets(endpoint, kBlockAlign, queue));
  endpoint.deliver(2);
  endpoint.fail_with = AUDCLNT_E_DEVICE_INVALIDATED;
  auto read = read_waiting_packets(endpoint, kBlockAlign, queue);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text, audio_error_text(AUDCLNT_E_DEVICE_INVALIDATED));
  EXPECT_EQ(frame_numbers(queue), first_numbers(2 * 480));
  EXPECT_EQ(endpoint.released, 2u);
}

}  // namespace
}  // namespace vantorell::win

#pragma once
// A running coaching session's handle, its speech-sink slot and the speech
// player thread.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/audio/endpoints.hpp"
#include "core/audio/output.hpp"
#include "core/log/log.hpp"
#include "core/relay/channel.hpp"

namespace vantorell::relay {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// The sink that plays one session's speech, while there is one. Made once
// per session and shared by the player thread and the session's handle.
struct TtsSinkSlot {
  std::mutex mutex;
  std::unique_ptr<audio::OutputStream> sink;
};

// The speech the service sends: 24 kHz mono signed 16-bit PCM.
inline constexpr std::uint32_t kSpeechRate = 24000;
inline constexpr std::uint16_t kSpeechChannels = 1;
// Speech waiting to be played is capped so that a service that sends
// faster than real time cannot grow memory without bound.
inline constexpr std::chrono::seconds kMaxQueuedSpeech{60};

using SpeechChannel = BlockingChannel<std::vector<std::uint8_t>>;

// The reader's end of the speech channel; destroying it lets the player
// drain what was sent and end.
class SpeechSender {
 public:
  explicit SpeechSender(std::shared_ptr<SpeechChannel> channel) : channel_(std::move(channel)) {}
  SpeechSender(SpeechSender&&) noexcept = default;
  SpeechSender& operator=(SpeechSender&&) = delete;
  ~SpeechSender() {
    if (channel_) channel_->close_sender();
  }
  // Never waits; false when the player has gone.
  bool send(std::vector<std::uint8_t> bytes) { return channel_->send(std::move(bytes)); }

 private:
  std::shared_ptr<SpeechChannel> channel_;
};

// The player's end; destroying it makes later sends fail.
class SpeechReceiver {
 public:
  explicit SpeechReceiver(std::shared_ptr<SpeechChannel> channel) : channel_(std::move(channel)) {}
  SpeechReceiver(SpeechReceiver&&) noexcept = default;
  SpeechReceiver& operator=(SpeechReceiver&&) = delete;
  ~SpeechReceiver() {
    if (channel_) channel_->close_receiver();
  }
  std::optional<std::vector<std::uint8_t>> receive() { return channel_->receive(); }

 private:
  std::shared_ptr<SpeechChannel> channel_;
};

std::pair<SpeechSender, SpeechReceiver> make_speech_channel();

// The body of the speech player thread: plays each chunk of the channel on
// `output`'s default device until the channel ends. Its lines go through
// `logger`.
void run_tts_player(std::shared_ptr<audio::Backend> output, SpeechReceiver speech, std::shared_ptr<TtsSinkSlot> slot,
                    log::LoggerPtr logger, std::chrono::milliseconds max_queued = kMaxQueuedSpeech);

// Starts run_tts_player on a thread of its own that is never joined.
void start_tts_player(std::shared_ptr<audio::Backend> output, SpeechReceiver speech,
                      std::shared_ptr<TtsSinkSlot> slot, log::LoggerPtr logger,
                      std::chrono::milliseconds max_queued = kMaxQueuedSpeech);

class CoachSession {
 public:
  CoachSession(StopFlag stop_flag, std::shared_ptr<TtsSinkSlot> slot)
      : stop_flag_(std::move(stop_flag)), tts_sink_slot_(std::move(slot)) {}
  CoachSession(CoachSession&&) noexcept = default;
  CoachSession& operator=(CoachSession&& other) noexcept;
  CoachSession(const CoachSession&) = delete;
  CoachSession& operator=(const CoachSession&) = delete;
  // Stops the session, then releases the flag's share, then the slot's.
  ~CoachSession();

  // Sets the stop flag, then takes the speech sink out of its slot and stops
  // it, so the speech ends at once. Safe to run any number of times.
  void stop();

 private:
  StopFlag stop_flag_;
  std::shared_ptr<TtsSinkSlot> tts_sink_slot_;
};

}  // namespace vantorell::relay

#include "core/relay/coach_session.hpp"

#include <thread>

#include "core/audio/convert.hpp"
#include "core/audio/endpoints.hpp"

namespace vantorell::relay {

namespace {

std::size_t frames_in(std::chrono::milliseconds duration) {
  return static_cast<std::size_t>(duration.count()) * kSpeechRate / 1000U;
}

// Stores the player's sink, releasing one the slot still held.
void store_sink(TtsSinkSlot& slot, std::unique_ptr<audio::OutputStream> sink) {
  std::unique_ptr<audio::OutputStream> previous;
  const std::lock_guard lock(slot.mutex);
  previous = std::exchange(slot.sink, std::move(sink));
}

// Plays one chunk unless the session has been stopped. Returns whether the
// chunk was dropped because too much speech is already waiting.
bool play_chunk(TtsSinkSlot& slot, const std::vector<std::uint8_t>& bytes, std::size_t max_queued_frames) {
  const std::lock_guard lock(slot.mutex);
  if (!slot.sink) return false;  // stopped: received and discarded
  auto samples = audio::pcm16_bytes_to_i16(bytes);
  if (samples.empty()) return false;
  if (slot.sink->queued_frames() + samples.size() > max_queued_frames) return true;
  slot.sink->append(std::move(samples));
  return false;
}

}  // namespace

std::pair<SpeechSender, SpeechReceiver> make_speech_channel() {
  auto channel = std::make_shared<SpeechChannel>();
  return {SpeechSender(channel), SpeechReceiver(channel)};
}

void run_tts_player(std::shared_ptr<audio::Backend> output, SpeechReceiver speech, std::shared_ptr<TtsSinkSlot> slot,
                    log::LoggerPtr logger, std::chrono::milliseconds max_queued) {
  if (!output) output = audio::make_missing_backend();
  auto opened = output->open_output(kSpeechRate, kSpeechChannels, logger);
  if (!opened) {
    log::write_plain(logger.get(), opened.error().stage == audio::OutputStage::Device
                                       ? "[tts] failed to open audio output"
                                       : "[tts] failed to create sink");
    return;
  }
  store_sink(*slot, std::move(opened.value()));

  const std::size_t max_frames = frames_in(max_queued);
  bool dropping = false;
  while (auto chunk = speech.receive()) {
    const bool dropped = play_chunk(*slot, *chunk, max_frames);
    if (dropped && !dropping) {
      // Once per overflow, not once per chunk.
      log::write_plain(logger.get(), "[tts] too much speech queued, dropping speech");
    }
    dropping = dropped;
  }
  // The reader has ended: the sound ends with it. The stream is taken out
  // of the slot and released here rather than left to the handle, so that a
  // session held after its connection ended keeps no output device open.
  std::unique_ptr<audio::OutputStream> finished;
  const std::lock_guard lock(slot->mutex);
  finished = std::move(slot->sink);
}

void start_tts_player(std::shared_ptr<audio::Backend> output, SpeechReceiver speech,
                      std::shared_ptr<TtsSinkSlot> slot, log::LoggerPtr logger,
                      std::chrono::milliseconds max_queued) {
  std::thread(run_tts_player, std::move(output), std::move(speech), std::move(slot), std::move(logger), max_queued)
      .detach();
}

CoachSession& CoachSession::operator=(CoachSession&& other) noexcept {
  if (this != &other) {
    stop();
    stop_flag_ = std::move(other.stop_flag_);
    tts_sink_slot_ = std::move(other.tts_sink_slot_);
  }
  return *this;
}

CoachSession::~CoachSession() {
  stop();
  stop_flag_.reset();
  tts_sink_slot_.reset();
}

void CoachSession::stop() {
  if (stop_flag_) stop_flag_->exchange(true);
  if (!tts_sink_slot_) return;  // moved from
  std::unique_ptr<audio::OutputStream> sink;
  {
    const std::lock_guard lock(tts_sink_slot_->mutex);
    sink = std::move(tts_sink_slot_->sink);
    if (sink) sink->stop();
  }
  // Released after the slot is unlocked: closing a device may take a while,
  // and the player must not wait for it.
  sink.reset();
}

}  // namespace vantorell::relay

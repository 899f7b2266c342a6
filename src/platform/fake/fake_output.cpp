/*
 * Keeps the books of a pretend output device: streams add the audio they are given to a shared
 * record, and the test takes it off again with play(). The device and its streams share one State
 * under one mutex, and a stream holds it by shared pointer, so it may outlive the device. Changes
 * to the record notify the condition variable that await() blocks on.
 */
#include "platform/fake/fake_output.hpp"

#include <algorithm>

namespace vantorell::fake {

namespace {

class FakeOutputStream final : public audio::OutputStream {
 public:
  FakeOutputStream(std::shared_ptr<FakeOutputDevice::State> state, std::uint16_t channels)
      : state_(std::move(state)), channels_(std::max<std::uint16_t>(channels, 1)) {}

  ~FakeOutputStream() override {
    const std::lock_guard lock(state_->mutex);
    ++state_->activity.closed;
    state_->activity.queued_frames = 0;
    state_->changed.notify_all();
  }

  void append(std::vector<std::int16_t> samples) override {
    const std::lock_guard lock(state_->mutex);
    // The samples of all channels are counted together, so 960 samples on 2 channels are 480
    // frames. The size must be read before the buffer is moved away on the next line.
    state_->activity.queued_frames += samples.size() / channels_;
    state_->activity.appended.push_back(std::move(samples));
    state_->changed.notify_all();
  }

  void stop() override {
    const std::lock_guard lock(state_->mutex);
    ++state_->activity.stops;
    // The count belongs to the device, not to one stream; the recorded buffers in `appended` stay.
    state_->activity.queued_frames = 0;
    state_->changed.notify_all();
  }

  std::size_t queued_frames() const override {
    const std::lock_guard lock(state_->mutex);
    return state_->activity.queued_frames;
  }

 private:
  std::shared_ptr<FakeOutputDevice::State> state_;
  std::uint16_t channels_;
};

}  // namespace

FakeOutputDevice::FakeOutputDevice() : state_(std::make_shared<State>()) {}

Result<std::unique_ptr<audio::OutputStream>, audio::OutputError> FakeOutputDevice::open(std::uint32_t sample_rate,
                                                                                        std::uint16_t channels) {
  const std::lock_guard lock(state_->mutex);
  // A failed open is not counted and leaves the last sample rate and channels as they were.
  // Streams already open carry on, as the failure is looked at only here.
  if (state_->failure) return *state_->failure;
  ++state_->activity.opened;
  state_->activity.sample_rate = sample_rate;
  state_->activity.channels = channels;
  state_->changed.notify_all();
  return std::unique_ptr<audio::OutputStream>(std::make_unique<FakeOutputStream>(state_, channels));
}

void FakeOutputDevice::fail_with(std::optional<audio::OutputError> error) {
  const std::lock_guard lock(state_->mutex);
  state_->failure = std::move(error);
}

void FakeOutputDevice::play(std::size_t frames) {
  const std::lock_guard lock(state_->mutex);
  // Taking off at most what is queued keeps the unsigned count from wrapping: playing 250 frames
  // with 100 queued leaves 0.
  state_->activity.queued_frames -= std::min(frames, state_->activity.queued_frames);
  state_->changed.notify_all();
}

OutputActivity FakeOutputDevice::activity() const {
  const std::lock_guard lock(state_->mutex);
  return state_->activity;
}

// `done` runs under the mutex, so it must not call back into the device or its streams.
bool FakeOutputDevice::await(const std::function<bool(const OutputActivity&)>& done,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return done(state_->activity); });
}

}  // namespace vantorell::fake

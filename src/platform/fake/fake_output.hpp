#pragma once
// A fake default output device for tests: it records every stream opened
// on it, each buffer appended and each stop, and can be told to fail. It
// plays nothing; what was appended counts as queued until the test plays it
// or a stop discards it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <vector>

#include "core/audio/endpoints.hpp"
#include "core/audio/output.hpp"

namespace vantorell::fake {

struct OutputActivity {
  std::size_t opened = 0;
  std::size_t closed = 0;
  std::uint32_t sample_rate = 0;  // of the last stream opened
  std::uint16_t channels = 0;
  std::vector<std::vector<std::int16_t>> appended;  // every buffer, in order, of every stream
  std::size_t stops = 0;
  std::size_t queued_frames = 0;  // appended and neither played nor discarded
};

class FakeOutputDevice {
 public:
  FakeOutputDevice();

  Result<std::unique_ptr<audio::OutputStream>, audio::OutputError> open(std::uint32_t sample_rate,
                                                                        std::uint16_t channels);
  // Makes the next opens fail (none: they succeed again).
  void fail_with(std::optional<audio::OutputError> error);
  // Counts `frames` of the queued audio as played.
  void play(std::size_t frames);

  OutputActivity activity() const;
  bool await(const std::function<bool(const OutputActivity&)>& done,
             std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  struct State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    OutputActivity activity;
    std::optional<audio::OutputError> failure;
  };

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vantorell::fake

#pragma once
// Both sources' levels of a running capture, sent to the page together as
// one "audio-levels" event {"mic": RMS, "spk": RMS}: at most one every
// 100 ms, and only when a level has moved far enough to change its meter.
// Each capture thread reports every chunk; whichever report finds the
// interval over sends what both sources last measured. Thread-safe.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "core/base/event_sink.hpp"

namespace vantorell::audio {

enum class LevelSource { Mic, Speaker };

// The capture threads' chunks are 100 ms apart; a report that comes a little
// early (the two threads are not in step) still counts as the next one.
inline constexpr std::chrono::milliseconds kLevelsInterval{100};
inline constexpr std::chrono::milliseconds kLevelsSlack{10};

// A linear RMS level on the meters' scale: -60 dBFS to 0 dBFS as 0 to 100.
double level_percent(double rms);

class LevelPair {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LevelPair(EventSinkPtr events) : events_(std::move(events)) {}

  void report(LevelSource source, float rms, Clock::time_point now = Clock::now());

 private:
  struct Shown {
    std::optional<long> mic;
    std::optional<long> speaker;
  };
  bool changes_a_meter() const;

  EventSinkPtr events_;
  std::mutex mutex_;
  std::optional<float> mic_;
  std::optional<float> speaker_;
  Shown shown_;
  std::optional<Clock::time_point> last_sent_;
};

using LevelPairPtr = std::shared_ptr<LevelPair>;

}  // namespace vantorell::audio

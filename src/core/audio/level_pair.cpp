#include "core/audio/level_pair.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <cmath>

#include "core/ipc/contract.hpp"

namespace vantorell::audio {
namespace {

// Below this a source counts as silent (the page's scale does the same).
constexpr double kSilence = 0.000001;

// A meter moves in whole percent steps of its track.
long meter_step(float rms) { return std::lround(level_percent(rms)); }

std::optional<long> step_of(const std::optional<float>& rms) {
  if (!rms) return std::nullopt;
  return meter_step(*rms);
}

// Five significant digits are more than a meter can show; they keep the
// event short.
double rounded(float rms) {
  if (!(rms > 0.0F)) return 0.0;
  const double scale = std::pow(10.0, 4 - std::floor(std::log10(static_cast<double>(rms))));
  return std::round(static_cast<double>(rms) * scale) / scale;
}

}  // namespace

double level_percent(double rms) {
  if (!(rms >= kSilence)) return 0.0;
  const double dbfs = 20.0 * std::log10(rms);
  return std::clamp((dbfs + 60.0) * 100.0 / 60.0, 0.0, 100.0);
}

bool LevelPair::changes_a_meter() const {
  return step_of(mic_) != shown_.mic || step_of(speaker_) != shown_.speaker;
}

void LevelPair::report(LevelSource source, float rms, Clock::time_point now) {
  boost::json::object payload;
  {
    const std::lock_guard lock(mutex_);
    (source == LevelSource::Mic ? mic_ : speaker_) = rms;
    if (last_sent_ && now - *last_sent_ < kLevelsInterval - kLevelsSlack) return;
    if (!changes_a_meter()) return;
    shown_ = {step_of(mic_), step_of(speaker_)};
    last_sent_ = now;
    if (mic_) payload["mic"] = rounded(*mic_);
    if (speaker_) payload["spk"] = rounded(*speaker_);
  }
  if (events_) events_->emit(ipc::event::kAudioLevels, payload);
}

}  // namespace vantorell::audio

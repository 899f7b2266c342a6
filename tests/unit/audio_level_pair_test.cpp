/*
 * Checks how microphone and speaker levels are merged into one "audio-levels" event, when such an
 * event is held back, and how a level maps to a meter percentage. Each test passes its own time
 * points to report(), so the pacing is exercised without sleeping, and reads the outcome from a
 * recording sink.
 */
#include "core/audio/level_pair.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "recording_sink.hpp"

namespace vantorell::audio {
namespace {

using namespace std::chrono_literals;
using Clock = LevelPair::Clock;

// Flattens each event to its name and JSON text, so one comparison covers count, order and
// content.
std::vector<std::string> sent(const test::RecordingSink& sink) {
  std::vector<std::string> texts;
  for (const auto& [name, payload] : sink.events()) texts.push_back(name + " " + boost::json::serialize(payload));
  return texts;
}

TEST(LevelPairTest, SendsBothSourcesAtMostEveryHundredMilliseconds) {
  auto sink = std::make_shared<test::RecordingSink>();
  LevelPair levels(sink);
  const Clock::time_point t0{};
  levels.report(LevelSource::Mic, 0.5F, t0);
  // Held back but remembered: 0.01 goes out with the microphone's report at 95 ms. The first event
  // has no "spk" key because no speaker level existed yet.
  levels.report(LevelSource::Speaker, 0.01F, t0 + 40ms);  // too soon: waits for the next report
  levels.report(LevelSource::Mic, 0.25F, t0 + 95ms);      // the threads are not in step
  // Only 45 ms after the last event, so nothing is sent.
  levels.report(LevelSource::Speaker, 0.02F, t0 + 140ms);
  EXPECT_EQ(sent(*sink), (std::vector<std::string>{
                             R"(audio-levels {"mic":5E-1})",
                             R"(audio-levels {"mic":2.5E-1,"spk":1E-2})",
                         }));
}

TEST(LevelPairTest, SendsNothingWhileNoMeterWouldMove) {
  auto sink = std::make_shared<test::RecordingSink>();
  LevelPair levels(sink);
  const Clock::time_point t0{};
  levels.report(LevelSource::Mic, 0.1F, t0);
  // On the meter 0.1 is 66.67 percent and 0.1001 about 66.68.
  levels.report(LevelSource::Mic, 0.1001F, t0 + 100ms);   // under half a percent of the meter
  levels.report(LevelSource::Mic, 0.0000001F, t0 + 200ms);  // silence
  levels.report(LevelSource::Mic, 0.0F, t0 + 300ms);        // still silence
  levels.report(LevelSource::Mic, 0.1F, t0 + 400ms);
  EXPECT_EQ(sent(*sink), (std::vector<std::string>{
                             R"(audio-levels {"mic":1E-1})",
                             R"(audio-levels {"mic":1E-7})",
                             R"(audio-levels {"mic":1E-1})",
                         }));
}

TEST(LevelPairTest, LevelPercentFollowsTheMetersScale) {
  // The scale is linear in decibels from -60 to 0: 0.0316 is -30 dB, hence 50. Values outside are
  // clamped, including zero, whose logarithm is not finite.
  const std::vector<std::pair<double, double>> cases{
      {0.0, 0.0}, {0.0000001, 0.0}, {0.001, 0.0}, {0.0316227766, 50.0}, {1.0, 100.0}, {4.0, 100.0}};
  for (const auto& [rms, percent] : cases) EXPECT_NEAR(level_percent(rms), percent, 1e-6) << rms;
}

}  // namespace
}  // namespace vantorell::audio

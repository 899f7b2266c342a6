// Level probes (30 waits, silence skipped, the first sound measured) and the
// device scan thread (rounds, stop, restart, the empty list).
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "audio_test_support.hpp"
#include "core/audio/probe.hpp"

namespace vantorell::audio::test {
namespace {

using fake::PacketScript;

const MixFormat kMonoFloat = fake::float_format(48000, 1);

// The default of 480 frames is 10 ms at 48 kHz. A constant signal has an RMS equal to its
// magnitude, so expected levels can be read straight from the script.
std::vector<std::uint8_t> dc(double value, std::size_t frames = 480) {
  return fake::constant_frames(kMonoFloat, frames, value);
}

// Polls for at least five seconds before giving up, so a scan that never reaches the state fails
// the test instead of hanging it. The condition is tried once more after the last sleep.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

using AudioProbeTest = AudioTest;

TEST_F(AudioProbeTest, ThirtyWaitsAtMostAndOnlyTheFirstSoundIsMeasured) {
  struct Case {
    const char* name;
    PacketScript script;
    float rms;
    // Waits count timeouts as well as packets; reads count only the attempts to fetch a packet.
    std::size_t waits, reads;
  };
  // 29 timeouts and one packet use exactly 30 waits and one read, while a 30th timeout leaves the
  // sound unread. Five silent packets and the first loud one make six reads, and the 0.9 behind
  // them is never fetched. A packet shorter than one 4-byte frame, or a read error, ends the probe
  // at 0 instead of being skipped like silence.
  const Case cases[] = {
      {"sound on the 30th wait", PacketScript().timeouts(29).packet(dc(0.25)), 0.25F, 30, 1},
      {"sound after 30 waits", PacketScript().timeouts(30).packet(dc(0.25)), 0.0F, 30, 0},
      {"silent packets are skipped", PacketScript().packet(dc(0.0), 5).packet(dc(0.25)).packet(dc(0.9)),
       0.25F, 6, 6},
      {"only silence", PacketScript().packet(dc(0.0), 40), 0.0F, 30, 30},
      {"empty packets are silence", PacketScript().packet({}, 3).packet(dc(-0.5)), 0.5F, 4, 4},
      {"less than a frame", PacketScript().packet({1, 2, 3}), 0.0F, 1, 1},
      {"read error", PacketScript().read_error("gone").packet(dc(0.25)), 0.0F, 1, 1},
  };
  for (const auto& c : cases) {
    // A new backend for each case starts the wait and read counters from zero.
    auto backend = std::make_shared<fake::FakeAudioBackend>();
    backend->add_endpoint({"mic", "Mic", DataFlow::Capture, kMonoFloat, c.script, {}});
    EXPECT_EQ(probe_level_thread(*backend, "mic"), c.rms) << c.name;
    const auto activity = backend->activity();
    EXPECT_EQ(activity.of("mic").waits, c.waits) << c.name;
    EXPECT_EQ(activity.of("mic").reads, c.reads) << c.name;
    // The stream must be closed on every way out, the read error and the exhausted waits included.
    EXPECT_EQ(activity.streams_open, 0U) << c.name;
  }
}

TEST_F(AudioProbeTest, ATonesLevelIsItsRms) {
  // 441 frames at 44.1 kHz are 10 ms, ten whole periods of 1000 Hz, so the RMS is the amplitude
  // over the square root of two, about 0.3536, with no error from a partial period.
  add("mic", DataFlow::Capture, fake::pcm_format(44100, 2, 24),
      PacketScript().packet(fake::tone_frames(fake::pcm_format(44100, 2, 24), 441, 0.5, 1000.0)));
  EXPECT_NEAR(probe_level_thread(*fake, "mic"), 0.5 / std::sqrt(2.0), 1e-4);
}

TEST_F(AudioProbeTest, TheLevelIsTheRmsOfTheFrameMeansIn64Bits) {
  // Channels 0.75 and 0.25: frame means of 0.5, not the 0.559 of the samples.
  const MixFormat stereo = fake::float_format(48000, 2);
  std::vector<std::uint8_t> frames;
  // Interleaves the two channels by hand, as constant_frames() is given a single value: 480 frames
  // of 8 bytes.
  for (int i = 0; i < 480; ++i) {
    for (const float value : {0.75F, 0.25F}) {
      const auto bits = std::bit_cast<std::uint32_t>(value);
      for (int b = 0; b < 4; ++b) frames.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
    }
  }
  add("stereo", DataFlow::Capture, stereo, PacketScript().packet(frames));
  EXPECT_EQ(probe_level_thread(*fake, "stereo"), 0.5F);
  // 4,800 squares of 0.1F summed in single precision would give 0.0999978632.
  add("long", DataFlow::Capture, kMonoFloat, PacketScript().packet(dc(0.1, 4800)));
  EXPECT_EQ(probe_level_thread(*fake, "long"), 0.1F);
}

// Two endpoints fail at different stages of setup, one has a format with zero alignment, and
// "nowhere" was never added. Each still gets an entry with level 0, so a caller can match the
// results to the ids it asked for.
TEST_F(AudioProbeTest, FailuresReadAsSilence) {
  add("init", DataFlow::Capture, kMonoFloat, PacketScript().packet(dc(0.5)), SetupError{SetupStage::Init, "x"});
  add("client", DataFlow::Capture, kMonoFloat, PacketScript().packet(dc(0.5)), SetupError{SetupStage::Client, "x"});
  add("noalign", DataFlow::Capture, MixFormat{48000, 1, 32, 0, true}, PacketScript().packet(dc(0.5)));
  const auto levels = scan_levels(*fake, {"init", "client", "noalign", "nowhere"});
  ASSERT_EQ(levels.size(), 4U);
  for (const auto& level : levels) EXPECT_EQ(level.rms, 0.0F) << level.name;
  // With a zero frame size the bytes cannot be split into frames, so the probe has to give up
  // before starting the stream.
  EXPECT_EQ(fake->activity().of("noalign").starts, 0U);
}

TEST_F(AudioProbeTest, ScanLevelsKeepsTheAskedIdsAndProbesOneAtATime) {
  add("mic", DataFlow::Capture, kMonoFloat, PacketScript().packet(dc(0.25)));
  add("spk", DataFlow::Render, kMonoFloat, PacketScript().packet(dc(0.5)));
  fake->set_default(DataFlow::Capture, "mic");

  // The empty id selects the default capture device, hence the 0.25 of "mic", yet the result keeps
  // the empty name. An unknown id does not stop the ones after it.
  const auto levels = scan_levels(*fake, {"", "nowhere", "spk"});
  ASSERT_EQ(levels.size(), 3U);
  EXPECT_EQ(levels[0].name, "");
  EXPECT_EQ(levels[0].rms, 0.25F);
  EXPECT_EQ(levels[1].name, "nowhere");
  EXPECT_EQ(levels[1].rms, 0.0F);
  EXPECT_EQ(levels[2].name, "spk");
  EXPECT_EQ(levels[2].rms, 0.5F);

  const auto activity = fake->activity();
  EXPECT_TRUE(activity.of("spk").loopback);  // a render endpoint measures what it plays
  EXPECT_EQ(activity.max_streams_open, 1U);
  // Even the render endpoint is opened with the capture flow asked for; loopback follows from what
  // the endpoint turns out to be.
  for (const auto& call : activity.open_calls) EXPECT_EQ(call.second, DataFlow::Capture);
  EXPECT_TRUE(scan_levels(*fake, {}).empty());
}

// The failure is told through the caller's logger (console and window
// alike); without one, on the console alone.
TEST_F(AudioProbeTest, AnExceptionInAProbeReadsAsSilenceAndTheRoundGoesOn) {
  // The cast gives both list elements the same type, without which the loop's initializer list
  // could not be deduced.
  for (log::Logger* to : {static_cast<log::Logger*>(nullptr), logger.get()}) {
    auto backend = std::make_shared<fake::FakeAudioBackend>();
    backend->add_endpoint({"bad", "bad name", DataFlow::Capture, kMonoFloat, PacketScript().throw_error("boom"), {}});
    backend->add_endpoint({"mic", "mic name", DataFlow::Capture, kMonoFloat, PacketScript().packet(dc(0.25)), {}});
    // The app is shared by both passes, so the log is compared with its earlier count and not with
    // zero.
    const std::size_t logged_before = app->count("debug-log");
    testing::internal::CaptureStderr();
    const auto levels = scan_levels(*backend, {"bad", "mic"}, to);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[scan] probe thread failed: boom\n");
    const auto logged = app->payloads("debug-log");
    if (to == nullptr) {
      EXPECT_EQ(logged.size(), logged_before);
    } else {
      ASSERT_EQ(logged.size(), logged_before + 1);
      // Only the end is compared, because the text before the closing bracket is a prefix this
      // test does not fix.
      EXPECT_TRUE(std::string_view(logged.back().as_string()).ends_with("] [scan] probe thread failed: boom"))
          << logged.back();
    }
    ASSERT_EQ(levels.size(), 2U);
    EXPECT_EQ(levels[0].rms, 0.0F);
    EXPECT_EQ(levels[1].rms, 0.25F);
    // The probe that threw must also have released its stream.
    EXPECT_EQ(backend->activity().streams_open, 0U);
  }
}

using AudioScanTest = AudioTest;

TEST_F(AudioScanTest, AnExceptionInTheScanThreadEndsTheScanNotTheProcess) {
  add("mic", DataFlow::Capture, kMonoFloat, PacketScript().packet(dc(0.25)));
  // Throws out of the emit that follows the first round, on the scan thread itself, where an
  // exception left uncaught would terminate the process.
  app->on_emit([](const fake::EmittedEvent&) { throw std::runtime_error("no window"); });
  testing::internal::CaptureStderr();
  scan.start(app, {"mic"});
  EXPECT_TRUE(eventually([this] { return !scan.scanning(); }));
  scan.stop();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[scan] scan thread failed: no window\n");
  // One start shows that no second round followed the failure.
  EXPECT_EQ(fake->activity().of("mic").starts, 1U);
}

TEST_F(AudioScanTest, AnEmptyListEndsTheScanAtOnce) {
  scan.start(app, {});
  EXPECT_TRUE(eventually([this] { return !scan.scanning(); }));
  scan.stop();
  // Not even an empty round is emitted.
  EXPECT_EQ(app->total(), 0U);
}

TEST_F(AudioScanTest, RoundsUntilStopped) {
  add("mic", DataFlow::Capture, kMonoFloat, PacketScript().packet(dc(0.25)));
  add("spk", DataFlow::Render, kMonoFloat, PacketScript().timeouts(30));
  scan.start(app, {"spk", "mic"});
  // Waiting for a second round proves that the scan repeats by itself.
  ASSERT_TRUE(app->await_count("scan-round", 2));
  scan.stop();
  EXPECT_FALSE(scan.scanning());

  const auto rounds = app->payloads("scan-round");
  // Devices appear in the order asked for, not the order added, and the one that only times out is
  // reported at 0 instead of being left out.
  const auto& devices = rounds[0].as_object().at("devices").as_array();
  ASSERT_EQ(devices.size(), 2U);
  EXPECT_EQ(devices[0].as_object().at("name").as_string(), "spk");
  EXPECT_EQ(member(devices[0], "rms"), 0.0);
  EXPECT_EQ(devices[1].as_object().at("name").as_string(), "mic");
  EXPECT_EQ(member(devices[1], "rms"), 0.25);
  EXPECT_EQ(fake->activity().max_streams_open, 1U);
}

TEST_F(AudioScanTest, AStopDuringARoundDiscardsThatRound) {
  add("mic", DataFlow::Capture, kMonoFloat, PacketScript().hold().packet(dc(0.25)));
  scan.start(app, {"mic"});
  // Waits until the probe is really blocked inside the round; a stop that came earlier would not
  // test an interrupted round.
  ASSERT_TRUE(fake->await([](const fake::AudioActivity& a) { return a.waits_on_hold == 1; }));

  // stop() needs its own thread because it waits for the round in progress, and that round is held
  // until release_holds() below. On this thread the two would wait for each other.
  std::thread stopper([this] { scan.stop(); });
  // The flag must drop while the probe is still held, so the finished round finds the scan stopped
  // and is not emitted.
  EXPECT_TRUE(eventually([this] { return !scan.scanning(); }));
  fake->release_holds();
  stopper.join();

  EXPECT_EQ(app->count("scan-round"), 0U);
  EXPECT_EQ(fake->activity().of("mic").starts, 1U);  // no further round began
}

TEST_F(AudioScanTest, ARestartEndsTheOlderScanBeforeTheNewOneBegins) {
  add("mic", DataFlow::Capture, kMonoFloat, PacketScript().hold().packet(dc(0.25)));
  scan.start(app, {"mic"});
  ASSERT_TRUE(fake->await([](const fake::AudioActivity& a) { return a.waits_on_hold == 1; }));

  // Like stop(), a restart has to wait for the held round, so it too runs beside this thread.
  // Seeing scanning() turn false shows that the older scan was told to stop before the holds are
  // released.
  std::thread restart([this] { scan.start(app, {"mic"}); });
  EXPECT_TRUE(eventually([this] { return !scan.scanning(); }));
  // The older thread is still in its round, so the new one cannot have begun.
  EXPECT_EQ(fake->activity().of("mic").starts, 1U);
  fake->release_holds();
  restart.join();

  // The first scan's round was discarded, so this event comes from the new scan.
  ASSERT_TRUE(app->await_count("scan-round", 1));
  EXPECT_TRUE(scan.scanning());
  scan.stop();
  // A peak of one open stream over the whole test shows that the two scans never overlapped on the
  // device.
  EXPECT_EQ(fake->activity().max_streams_open, 1U);
}

}  // namespace
}  // namespace vantorell::audio::test

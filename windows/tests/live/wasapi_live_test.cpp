// The WASAPI backend against a real sound server, as Wine's audio layer
// shows it: the private PulseAudio test server of scripts/pulse-test-server
// (sinks Speaker, MicFeed and Quiet, the source VirtualMic fed from MicFeed),
// with a tone playing into MicFeed while these tests run. Wine lists the
// server's devices by their descriptions, in no fixed order, and lists sink
// monitors as capture endpoints ("Monitor of Speaker"). Loopback streams on
// render endpoints are not supported by Wine 8, so what is played is heard
// through the monitors.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/audio/audio.hpp"
#include "core/audio/capture_state.hpp"
#include "core/audio/endpoints.hpp"
#include "platform/fake/headless_app.hpp"
#include "platform/windows/wasapi_backend.hpp"
#include "platform/windows/wasapi_output.hpp"

namespace vantorell::win {
namespace {

using namespace std::chrono_literals;
using audio::DataFlow;

// Lists the endpoints afresh for each test, so that tests can find them by name instead of by
// position or by ids that differ between machines.
class WasapiLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto listed = backend_->list_endpoints();
    // A fatal failure here makes GoogleTest skip the test body, so no test runs on an empty list.
    ASSERT_TRUE(listed) << listed.error().text;
    list_ = listed.value();
  }
  // Runs even when an assertion left the test early, so a capture still going is ended before the
  // members are destroyed. A test may have ended it already, hence the ignored result.
  void TearDown() override {
    (void)capture_.end();
  }

  static std::string id_named(const std::vector<audio::EndpointInfo>& endpoints,
                              const std::string& name) {
    for (const auto& endpoint : endpoints) {
      if (endpoint.friendly_name == name) return endpoint.id;
    }
    // ADD_FAILURE does not leave the function, so a placeholder id is returned and the test,
    // already marked as failed, runs on.
    ADD_FAILURE() << "no endpoint named " << name;
    return "{missing}";
  }
  std::string capture_id(const std::string& name) const { return id_named(list_.capture, name); }
  std::string render_id(const std::string& name) const { return id_named(list_.render, name); }

  std::shared_ptr<WasapiBackend> backend_ = std::make_shared<WasapiBackend>();
  // Built from backend_, so it has to stay declared after it: members are initialized in the order
  // of declaration.
  audio::CaptureState capture_{backend_};
  audio::EndpointList list_;
};

// The largest absolute sample of the queued frames (32-bit float or 16-bit
// integer samples, the formats Wine's mixer uses).
float peak_of(const std::deque<std::uint8_t>& queue, const audio::MixFormat& format) {
  // A deque is not contiguous, and the memcpy calls below need the bytes of a sample side by side.
  const std::vector<std::uint8_t> bytes(queue.begin(), queue.end());
  float peak = 0.0F;
  if (format.is_float && format.bits_per_sample == 32) {
    // Channels are not told apart, as the peak is taken over all of them. The bound leaves out an
    // incomplete sample at the end.
    for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
      float sample = 0;
      std::memcpy(&sample, bytes.data() + at, 4);
      peak = std::max(peak, std::fabs(sample));
    }
  } else if (!format.is_float && format.bits_per_sample == 16) {
    for (std::size_t at = 0; at + 2 <= bytes.size(); at += 2) {
      std::int16_t sample = 0;
      std::memcpy(&sample, bytes.data() + at, 2);
      // Scales to the range of the float branch: 16384 gives 0.5 and -32768 gives 1.0. Converting
      // to float first keeps the absolute value of -32768 representable.
      peak = std::max(peak, std::fabs(static_cast<float>(sample) / 32768.0F));
    }
  } else {
    ADD_FAILURE() << "unexpected monitor format";
  }
  // An empty queue gives 0, the same as silence.
  return peak;
}

// Reads the stream for `span` and gives the peak of what arrived.
float listen(audio::CaptureStream& stream, const audio::MixFormat& format,
             std::chrono::milliseconds span) {
  std::deque<std::uint8_t> queue;
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    // The short wait lets the loop look at its deadline even when no packet comes, so a call
    // overruns `span` by about one wait at most.
    if (stream.wait(100ms) != audio::WaitResult::Signalled) continue;
    EXPECT_TRUE(stream.read_packet(queue));
  }
  return peak_of(queue, format);
}

TEST_F(WasapiLiveTest, ListsTheServersEndpointsWithTheirDefaults) {
  // Names go into sets because the order of the list is not fixed; further endpoints beside the
  // expected ones do no harm.
  std::set<std::string> capture_names, render_names, ids;
  for (const auto& endpoint : list_.capture) capture_names.insert(endpoint.friendly_name);
  for (const auto& endpoint : list_.render) render_names.insert(endpoint.friendly_name);
  for (const auto* name : {"VirtualMic", "Monitor of Speaker", "Monitor of Quiet"}) {
    EXPECT_TRUE(capture_names.count(name)) << name;
  }
  for (const auto* name : {"Speaker", "MicFeed", "Quiet"}) EXPECT_TRUE(render_names.count(name)) << name;
  for (const auto& group : {list_.capture, list_.render}) {
    for (const auto& endpoint : group) {
      EXPECT_FALSE(endpoint.id.empty());
      // One set serves both directions, so an id must not be shared between a capture and a render
      // endpoint either.
      EXPECT_TRUE(ids.insert(endpoint.id).second) << "duplicate id " << endpoint.id;
    }
  }
  ASSERT_TRUE(list_.default_capture_id);
  ASSERT_TRUE(list_.default_render_id);

  // The device list: capture entries first, render entries as loopback
  // sources, exactly one default of each direction.
  auto devices = audio::list_audio_devices(*backend_);
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices.value().size(), list_.capture.size() + list_.render.size());
  int capture_defaults = 0, render_defaults = 0;
  for (std::size_t i = 0; i < devices.value().size(); ++i) {
    const auto& device = devices.value()[i];
    // The position alone tells the direction: with three capture endpoints, entries 0 to 2 are
    // capture and the rest render.
    const bool render = i >= list_.capture.size();
    EXPECT_EQ(device.is_monitor, render);
    // Loopback entries count as inputs too, since they are sources to record from.
    EXPECT_TRUE(device.is_input);
    if (render) {
      EXPECT_TRUE(device.display_name.ends_with(" (Loopback)")) << device.display_name;
    }
    if (device.is_default) ++(render ? render_defaults : capture_defaults);
  }
  EXPECT_EQ(capture_defaults, 1);
  EXPECT_EQ(render_defaults, 1);
}

TEST_F(WasapiLiveTest, OpenKeepsTheEndpointsOwnFlowAndReadsItsFormat) {
  // The flow asked for is deliberately the wrong one here and for the microphone below; the opened
  // endpoint must report its own.
  auto speaker = backend_->open(render_id("Speaker"), DataFlow::Capture);
  ASSERT_TRUE(speaker) << speaker.error().text;
  EXPECT_EQ(speaker.value()->flow(), DataFlow::Render);

  auto mic = backend_->open(capture_id("VirtualMic"), DataFlow::Render);
  ASSERT_TRUE(mic) << mic.error().text;
  EXPECT_EQ(mic.value()->flow(), DataFlow::Capture);
  const audio::MixFormat& format = mic.value()->format();
  EXPECT_EQ(format.sample_rate, 48000U);
  EXPECT_EQ(format.channels, 2U);
  // A frame holds one sample per channel: 2 channels of 32 bits make 8 bytes.
  EXPECT_EQ(format.block_align, format.channels * format.bits_per_sample / 8U);

  auto by_default = backend_->open("", DataFlow::Capture);
  ASSERT_TRUE(by_default) << by_default.error().text;
  EXPECT_EQ(by_default.value()->flow(), DataFlow::Capture);

  // An id that names no endpoint must fail at the Device stage with a text, not fall back to
  // another endpoint.
  auto unknown = backend_->open("{0.0.1.00000000}.{00000000-0000-0000-0000-000000000000}",
                                DataFlow::Capture);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().stage, audio::SetupStage::Device);
  EXPECT_FALSE(unknown.error().text.empty());
}

TEST_F(WasapiLiveTest, CapturesTheVirtualMicrophoneWhileAToneFeedsIt) {
  auto app = std::make_shared<fake::HeadlessApp>();
  ASSERT_TRUE(capture_.begin(app, framework::logger_of(app), capture_id("VirtualMic"), std::nullopt, nullptr,
                             nullptr, false));
  // Ten level events within five seconds show that the capture keeps delivering, not just that it
  // started.
  ASSERT_TRUE(app->await_count("audio-level", 10, 5s));
  ASSERT_TRUE(capture_.end());
  float loudest = 0.0F;
  for (const auto& payload : app->payloads("audio-level")) {
    const auto& level = payload.as_object();
    const auto rms = static_cast<float>(level.at("rms").to_number<double>());
    const auto peak = static_cast<float>(level.at("peak").to_number<double>());
    // An RMS cannot exceed the peak of the same samples; the small margin allows for float
    // rounding.
    EXPECT_LE(rms, peak + 1e-6F);
    EXPECT_LE(peak, 1.0F);
    loudest = std::max(loudest, rms);
  }
  // Just the loudest event has to reach the threshold, so a quiet start of the capture does not
  // fail the test.
  EXPECT_GT(loudest, 0.05F);
}

TEST_F(WasapiLiveTest, ProbeHearsTheToneAndNotTheSilentMonitor) {
  const std::string mic = capture_id("VirtualMic");
  const std::string quiet = capture_id("Monitor of Quiet");
  // The results are expected in the order of the ids asked for, with the id in `name`.
  const auto levels = audio::scan_levels(*backend_, {mic, quiet});
  ASSERT_EQ(levels.size(), 2U);
  EXPECT_EQ(levels[0].name, mic);
  EXPECT_GT(levels[0].rms, 0.05F);
  EXPECT_EQ(levels[1].name, quiet);
  // Exactly zero, not merely small: nothing plays into Quiet, and a single non-zero sample would
  // lift the RMS.
  EXPECT_EQ(levels[1].rms, 0.0F);
}

TEST_F(WasapiLiveTest, SpeechPlaysOnTheDefaultOutputUntilStopped) {
  // What the output plays is heard through Speaker's monitor, so the test needs Speaker to be the
  // server's default sink.
  auto monitor = backend_->open(capture_id("Monitor of Speaker"), DataFlow::Capture);
  ASSERT_TRUE(monitor) << monitor.error().text;
  const audio::MixFormat format = monitor.value()->format();
  auto stream = monitor.value()->start();
  ASSERT_TRUE(stream) << stream.error().text;

  auto app = std::make_shared<fake::HeadlessApp>();
  auto output = WasapiOutput::open_default(24000, 1, framework::logger_of(app));
  ASSERT_TRUE(output) << output.error().text;
  // Silence while nothing is queued.
  EXPECT_LT(listen(*stream.value(), format, 300ms), 0.01F);

  // Four seconds of mono sound at the 24000 Hz the output was opened with.
  std::vector<std::int16_t> tone(24000 * 4);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    // A 440 Hz sine whose amplitude of 16000 is about 0.49 of full scale, well above the 0.2 the
    // checks below ask for.
    tone[i] = static_cast<std::int16_t>(16000.0 * std::sin(2.0 * 3.14159265 * 440.0 * static_cast<double>(i) / 24000.0));
  }
  output.value()->append(tone);
  // Checked right after the append, while more than three of the four seconds should still be
  // waiting.
  EXPECT_GT(output.value()->queued_frames(), 24000U * 3);
  EXPECT_GT(listen(*stream.value(), format, 1000ms), 0.2F);

  // About one second has been listened to, so most of the tone is still unplayed; the silence
  // checked below therefore comes from stop() and not from the tone running out.
  output.value()->stop();
  EXPECT_EQ(output.value()->queued_frames(), 0U);
  (void)listen(*stream.value(), format, 400ms);  // what was already on its way
  // The listen before this one took up the sound already in the pipeline, so that this one can
  // demand silence.
  EXPECT_LT(listen(*stream.value(), format, 400ms), 0.01F);

  // A stopped output plays what comes next.
  output.value()->append(std::vector<std::int16_t>(tone.begin(), tone.begin() + 24000));
  // One second of tone was queued, longer than the 800 ms listened to here.
  EXPECT_GT(listen(*stream.value(), format, 800ms), 0.2F);
}

}  // namespace
}  // namespace vantorell::win

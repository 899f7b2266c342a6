// start_coaching and stop_coaching as the page calls them, with the fake
// audio backend and an in-test coaching service.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <future>

#include "audio_test_support.hpp"
#include "core/commands/dispatch.hpp"
#include "core/framework/invoke.hpp"
#include "relay_test_server.hpp"

namespace vantorell::relay::test {
namespace {

namespace json = boost::json;
using audio::DataFlow;
using fake::PacketScript;

// Drives the coaching commands from the page's call to the state they leave behind. A command goes
// through framework::invoke and its answer becomes a text to compare; its effects are read from
// the fake audio backend, the in-test service and the recordings on disk. The fixture gives each
// test a program and two endpoints that deliver three chunks each. Capture and the service run on
// other threads, so the tests wait, with a time limit, for a count to be reached before they check
// or stop anything.
const audio::MixFormat kMono16k = fake::pcm_format(16000, 1, 16);

// Starts a command; the answer arrives on the returned future.
std::future<Result<json::value>> begin_call(const std::shared_ptr<fake::HeadlessApp>& app, const std::string& cmd,
                                            json::value args = json::object()) {
  // The promise is shared with the callback, because this function may return long before the
  // answer comes.
  auto answer = std::make_shared<std::promise<Result<json::value>>>();
  auto future = answer->get_future();
  framework::invoke(app, {cmd, std::move(args), framework::kMainWindowLabel, framework::kAppOrigin},
                    [answer](Result<json::value> result) { answer->set_value(std::move(result)); });
  return future;
}

// A string answer keeps its JSON quotes, so a first character of '"' tells a recording's path from
// null and from an error.
std::string show(const Result<json::value>& result) {
  return result.ok() ? json::serialize(result.value()) : "error: " + result.error().text;
}

std::string finish(std::future<Result<json::value>>& pending) {
  // A command that never answers turns into a text that fails the comparison, where a bare get()
  // would hang the test.
  if (pending.wait_for(10s) != std::future_status::ready) return "<no answer>";
  return show(pending.get());
}

std::string call(const std::shared_ptr<fake::HeadlessApp>& app, const std::string& cmd,
                 json::value args = json::object()) {
  auto pending = begin_call(app, cmd, std::move(args));
  return finish(pending);
}

// The server has already read and recorded the start message when this script runs, so it can
// answer ready at once. It then records frames until the client leaves.
TestServer::Script ready_then_listen() {
  return [](ServerWs& ws, TestServer& server) -> net::awaitable<void> {
    co_await TestServer::send_text(ws, std::string(R"({"type":"ready","tracking_id":"t-9"})"));
    co_await server.read_until_end(ws);
  };
}

class RelayCommandsTest : public audio::test::AudioTest {
 protected:
  void SetUp() override {
    AudioTest::SetUp();
    app->set_command_handler(commands::command_handler(program));
    // Three chunks from each source, then nothing until the capture ends.
    add("mic", DataFlow::Capture, kMono16k, PacketScript().packet(fake::constant_frames(kMono16k, 1600, 0.25), 3));
    add("spk", DataFlow::Render, kMono16k, PacketScript().packet(fake::constant_frames(kMono16k, 1600, -0.5), 3));
    // The defaults serve the starts that name no device.
    fake->set_default(DataFlow::Capture, "mic");
    fake->set_default(DataFlow::Render, "spk");
  }
  void TearDown() override {
    // The program works on the fixture's fake backend, so it is stopped before the base class
    // tears down.
    program.stop();
    AudioTest::TearDown();
  }

  // Base class members are built first, so `fake` exists when the program takes it.
  Program program{fake};

  // Coaching starts go only to the service addresses the application
  // knows: `url`'s joins them, as a test service's address.
  void admit(const std::string& url) { app->extra_service_addresses.push_back(url); }

  // The arguments of a start to `server`, which becomes the coaching service.
  json::object start_args(const TestServer& server, json::object extra = {}) {
    admit(server.url());
    json::object args{{"micDevice", "mic"}, {"speakerDevice", "spk"}, {"serverUrl", server.url()}};
    // An extra member replaces a default of the same name or is added to them.
    for (auto& [key, value] : extra) args[key] = value;
    return args;
  }

  static std::vector<std::uint8_t> tags(const Received& received) {
    std::vector<std::uint8_t> out;
    for (const auto& frame : received.frames) {
      // One tag byte and one chunk of audio: 1600 mono frames of 16 bits are 3200 bytes, which
      // makes 3201.
      EXPECT_EQ(frame.size(), 3201U);
      out.push_back(frame.at(0));
    }
    return out;
  }

  // Counts at any depth below the test's temporary directory, so a recording in a subfolder is
  // found too.
  std::size_t wav_files() const {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tmpdir.path())) {
      count += entry.path().extension() == ".wav" ? 1U : 0U;
    }
    return count;
  }
};

TEST_F(RelayCommandsTest, CoachingSessionStreamsBothSourcesAndTheStopAnswersTheRecording) {
  TestServer service(ready_then_listen());
  EXPECT_EQ(call(app, "start_coaching", start_args(service, {{"mode", "coaching"}})), "null");
  ASSERT_TRUE(service.await([](const Received& r) { return r.frames.size() == 6; }));
  auto frame_tags = tags(service.received());
  // The two sources are captured side by side, so their frames may arrive interleaved in any
  // order; only the count for each tag is fixed.
  std::sort(frame_tags.begin(), frame_tags.end());
  EXPECT_EQ(frame_tags, (std::vector<std::uint8_t>{0, 0, 0, 1, 1, 1}));
  EXPECT_EQ(service.received().texts.at(0), R"({"mode":"coaching","type":"start"})");

  const std::string path = call(app, "stop_coaching");
  ASSERT_EQ(path.front(), '"') << path;
  EXPECT_TRUE(std::filesystem::exists(json::parse(path).as_string().c_str()));
  // Checked without a wait: the streams must be closed by the time the stop has answered.
  EXPECT_EQ(fake->activity().streams_open, 0U);
  // The end of capture ends the forwarders and then the writer's connection.
  EXPECT_TRUE(service.await([](const Received& r) { return r.client_closes == 1; }));
  EXPECT_TRUE(app->await_count("gemini-status", 2));
  EXPECT_EQ(app->payloads("tracking-id"), std::vector<json::value>{json::value("t-9")});
  // With nothing left to stop, a second stop answers null and is no error.
  EXPECT_EQ(call(app, "stop_coaching"), "null");
}

TEST_F(RelayCommandsTest, PracticeModeCapturesTheMicrophoneOnlyAndRecordsNothing) {
  TestServer service(ready_then_listen());
  EXPECT_EQ(call(app, "start_coaching", start_args(service, {{"mode", "practice"}, {"interviewType", "case"}})),
            "null");
  // Three frames and not six: only the microphone's chunks are sent, all of them with tag 0.
  ASSERT_TRUE(service.await([](const Received& r) { return r.frames.size() == 3; }));
  EXPECT_EQ(tags(service.received()), (std::vector<std::uint8_t>{0, 0, 0}));
  EXPECT_EQ(fake->activity().of("spk").opens, 0U);
  EXPECT_EQ(service.received().texts.at(0), R"({"interview_type":"case","mode":"practice","type":"start"})");
  // Practice mode records nothing, so its stop has no path to answer.
  EXPECT_EQ(call(app, "stop_coaching"), "null");
  EXPECT_EQ(wav_files(), 0U);
}

TEST_F(RelayCommandsTest, AnyModeButExactlyPracticeIsCoaching) {
  TestServer service(ready_then_listen());
  struct Case {
    json::object extra;
    const char* start;
  };
  // The mode reaches the service spelt as the page gave it, while the choice of sources compares
  // it exactly: "Practice" is sent as it is, yet the speaker is captured. A false or null
  // includeResume and an empty context leave no member in the start message.
  const Case cases[] = {
      {{{"mode", "Practice"}, {"includeResume", true}}, R"({"include_resume":true,"mode":"Practice","type":"start"})"},
      {{{"mode", "PRACTICE"}, {"includeResume", false}}, R"({"mode":"PRACTICE","type":"start"})"},
      {{{"includeResume", nullptr}, {"context", ""}}, R"({"type":"start"})"},
  };
  // One service and one backend serve all cases and their counts add up, so the third case waits
  // for three texts and three opens of the speaker.
  std::size_t sessions = 0;
  for (const auto& c : cases) {
    ++sessions;
    EXPECT_EQ(call(app, "start_coaching", start_args(service, c.extra)), "null");
    ASSERT_TRUE(service.await([&](const Received& r) { return r.texts.size() == sessions; }));
    EXPECT_EQ(service.received().texts.back(), c.start);
    // The system audio is captured.
    EXPECT_TRUE(fake->await([&](const fake::AudioActivity& a) { return a.of("spk").opens == sessions; })) << c.start;
    EXPECT_EQ(call(app, "stop_coaching").front(), '"') << c.start;      // and recorded
  }
}

// The recording of a start that failed is reported to no one, so nothing
// would ever delete it: the failed start does.
TEST_F(RelayCommandsTest, AFailedRelayEndsTheCaptureAndDeletesItsRecording) {
  // Completes the handshake, sends the error in place of ready and returns, which ends the
  // connection.
  TestServer refuses([](ServerWs& ws, TestServer&) -> net::awaitable<void> {
    co_await TestServer::send_text(ws, std::string(R"({"type":"error","message":"bad token"})"));
  });
  struct Case {
    std::string url;
    std::string answer;
  };
  // The first case fails before any connection exists, the second after the handshake and the
  // start message. Both must leave the same state behind.
  const Case cases[] = {
      {"ws://127.0.0.1:" + std::to_string(closed_port()) + "/ws", "error: IO error: Connection refused"},
      {refuses.url(), "error: bad token"},
  };
  std::size_t opens = 0;
  for (const auto& c : cases) {
    admit(c.url);
    EXPECT_EQ(call(app, "start_coaching", json::object{{"serverUrl", c.url}}), c.answer);
    EXPECT_EQ(fake->activity().streams_open, 0U) << c.url;
    EXPECT_EQ(wav_files(), 0U) << c.url;
    EXPECT_EQ(call(app, "stop_coaching"), "null");
    // The default endpoints were captured, with nothing named.
    opens += 2;
    // open_calls keeps the earlier case's entries: two after the first case, four after the
    // second.
    EXPECT_EQ(fake->activity().open_calls.size(), opens) << c.url;
  }
}

// The page names the coaching address, and a session sends the context and
// live audio there: a start to any other address is refused before a
// device is opened or a connection made.
TEST_F(RelayCommandsTest, AStartToAnAddressThatIsNotTheCoachingServicesIsRefusedBeforeAnythingBegins) {
  TestServer service(ready_then_listen());
  // A live server, so that a connection made to the wrong address would show in its targets.
  TestServer foreign(ready_then_listen());
  // url("") ends with the port, so cutting the prefix off leaves only its digits.
  const std::string port = service.url("").substr(std::string("ws://127.0.0.1:").size());
  const std::string foreign_port = foreign.url("").substr(std::string("ws://127.0.0.1:").size());
  admit(service.url("/ws"));
  const std::string query = "?token=secret-token&mode=coaching";
  const std::string refused = "error: coaching refused: ";
  const std::string not_the_service = " is not the coaching service's address";
  struct Case {
    std::string url;
    std::string shown;  // the address as the refusal names it
  };
  const Case cases[] = {
      {foreign.url(), foreign.url("/ws")},                                              // another port
      {"ws://localhost:" + port + "/ws" + query, "ws://localhost:" + port + "/ws"},        // another host name
      {"ws://127.0.0.2:" + port + "/ws", "ws://127.0.0.2:" + port + "/ws"},                // another host
      {"ws://u:p@127.0.0.1:" + port + "/ws", "ws://u:p@127.0.0.1:" + port + "/ws"},        // user information
      {"ws://127.0.0.1:" + port + "@127.0.0.1:" + foreign_port + "/ws",
       "ws://127.0.0.1:" + port + "@127.0.0.1:" + foreign_port + "/ws"},
      {"http://127.0.0.1:" + port + "/ws", "http://127.0.0.1:" + port + "/ws"},            // not WebSocket
      {"wss://127.0.0.1:" + port + "/ws", "wss://127.0.0.1:" + port + "/ws"},              // another scheme
      {"ws://127.0.0.1.:" + port + "/ws", "ws://127.0.0.1.:" + port + "/ws"},              // look-alikes
      {"ws://0x7f.0.0.1:" + port + "/ws", "ws://0x7f.0.0.1:" + port + "/ws"},
      {"ws://2130706433:" + port + "/ws", "ws://2130706433:" + port + "/ws"},
      {"ws://[::ffff:127.0.0.1]:" + port + "/ws", "ws://[::ffff:127.0.0.1]:" + port + "/ws"},
      {"ws://127.0.0.1:0" + port + "/ws", "ws://127.0.0.1:0" + port + "/ws"},
      {"ws://127.0.0.1:" + port + "#@127.0.0.1:" + foreign_port + "/ws",
       "ws://127.0.0.1:" + port + "#@127.0.0.1:" + foreign_port + "/ws"},
      {"ws:127.0.0.1:" + port + "/ws", "ws:127.0.0.1:" + port + "/ws"},                    // no authority
      {"", ""},
  };
  for (const auto& c : cases) {
    // Devices and context are valid, so the address alone can be the reason for the refusal.
    json::object args{{"micDevice", "mic"}, {"speakerDevice", "spk"}, {"serverUrl", c.url}, {"context", "secret"}};
    EXPECT_EQ(call(app, "start_coaching", args), refused + c.shown + not_the_service) << c.url;
  }
  // Checked once after all the cases: a single device opened, request sent or event emitted by one
  // of them would show here.
  EXPECT_TRUE(fake->activity().open_calls.empty());
  EXPECT_TRUE(foreign.received().targets.empty());
  EXPECT_TRUE(service.received().targets.empty());
  EXPECT_TRUE(window_events(*app).empty());

  // The service's own address, with a path and query of the page's choice.
  EXPECT_EQ(call(app, "start_coaching", json::object{{"serverUrl", service.url("/other?token=t&reconnect_id=r")}}),
            "null");
  EXPECT_TRUE(service.await([](const Received& r) { return r.frames.size() == 6; }));
  // The admitted address had the path /ws. Another path and a query are accepted, and they reach
  // the service unchanged.
  EXPECT_EQ(service.received().targets, std::vector<std::string>{"/other?token=t&reconnect_id=r"});
  EXPECT_EQ(call(app, "stop_coaching").front(), '"');
  EXPECT_TRUE(foreign.received().targets.empty());
}

TEST_F(RelayCommandsTest, NoCaptureStartsWithoutAServerUrlOrWhileOneRuns) {
  // A null address fails while the arguments are decoded, before the command itself can open a
  // device.
  EXPECT_EQ(call(app, "start_coaching", json::object{{"serverUrl", nullptr}}),
            "error: invalid args `serverUrl` for command `start_coaching`: invalid type: null, expected a string");
  EXPECT_TRUE(fake->activity().open_calls.empty());

  TestServer service(ready_then_listen());
  EXPECT_EQ(call(app, "start_capture", json::object{{"micDevice", "mic"}}), "null");
  // The address is admitted here, so the running capture is what stops the start. The empty
  // targets below show that it is noticed before any connection is made.
  EXPECT_EQ(call(app, "start_coaching", start_args(service)), "error: Already capturing");
  EXPECT_TRUE(service.received().targets.empty());
  // The test capture goes on.
  EXPECT_TRUE(fake->await([](const fake::AudioActivity& a) { return a.streams_open == 1; }));
  EXPECT_EQ(fake->activity().of("mic").streams_closed, 0U);
  EXPECT_EQ(call(app, "stop_capture"), "null");
}

TEST_F(RelayCommandsTest, AStopWhileTheStartAwaitsReadyEndsTheCaptureFirst) {
  TestServer service([](ServerWs& ws, TestServer& server) -> net::awaitable<void> {
    co_await server.wait_signal("ready", 10s);
    co_await TestServer::send_text(ws, std::string(R"({"type":"ready"})"));
    co_await server.read_until_end(ws);
  });
  // begin_call and not call: the start cannot answer until the service says ready, which it does
  // only after the signal below.
  auto start = begin_call(app, "start_coaching", start_args(service));
  // The first text is the start message, so from here on the start is connected and waits for
  // ready.
  ASSERT_TRUE(service.await([](const Received& r) { return r.texts.size() == 1; }));
  // Each source's three chunks are waiting in its channel.
  ASSERT_TRUE(fake->await([](const fake::AudioActivity& a) { return a.of("mic").waits > 3 && a.of("spk").waits > 3; }));
  const std::string path = call(app, "stop_coaching");
  EXPECT_EQ(path.front(), '"') << path;
  EXPECT_TRUE(std::filesystem::exists(json::parse(path).as_string().c_str()));
  // Given only after the stop has answered, which proves that the stop does not wait for the start
  // to finish.
  service.signal("ready");
  // A start that was overtaken by a stop answers null, like one that succeeded, and no error.
  EXPECT_EQ(finish(start), "null");
  // The stop overtook the start: its connection is closed, not held.
  EXPECT_TRUE(service.await([](const Received& r) { return r.client_closes == 1; }));
  EXPECT_FALSE(program.session().holds_coaching());
  EXPECT_EQ(call(app, "stop_coaching"), "null");
}

TEST_F(RelayCommandsTest, ANewStartReplacesASessionWhoseCaptureWasStoppedElsewhere) {
  TestServer first(ready_then_listen());
  TestServer second(ready_then_listen());
  EXPECT_EQ(call(app, "start_coaching", start_args(first)), "null");
  // stop_capture ends the capture without going through stop_coaching. The connection must close
  // all the same, because the forwarders end with the capture.
  EXPECT_EQ(call(app, "stop_capture"), "null");
  EXPECT_TRUE(first.await([](const Received& r) { return r.client_closes == 1; }));
  // Would answer "Already capturing" if the first session still counted as running.
  EXPECT_EQ(call(app, "start_coaching", start_args(second)), "null");
  const std::string path = call(app, "stop_coaching");
  EXPECT_EQ(path.front(), '"') << path;
  EXPECT_TRUE(second.await([](const Received& r) { return r.client_closes == 1; }));
}

// The recording's path reaches the page as text with one U+FFFD for each
// ill-formed UTF-8 sequence (the maximal-subpart rule): a sequence cut short
// is one replacement, not one per byte.
TEST_F(RelayCommandsTest, TheStopAnswersAPathThatIsNotUtf8WithOneReplacementPerBrokenSequence) {
  // E2 82 is a three-byte sequence without its last byte, and F0 9F 98 a four-byte one without its
  // last. Each becomes a single EF BF BD, two replacements in all, where one per byte would give
  // five.
  const auto folder = tmpdir.path() / "take\xE2\x82-\xF0\x9F\x98";
  std::filesystem::create_directories(folder);
  ::setenv("TMPDIR", folder.c_str(), 1);  // the fixture restores it
  TestServer service(ready_then_listen());
  EXPECT_EQ(call(app, "start_coaching", start_args(service)), "null");
  const std::string path = call(app, "stop_coaching");
  ASSERT_EQ(path.front(), '"') << path;
  const std::string text(json::parse(path).as_string());
  // The closing slash makes the comparison cover the folder's whole name. The file name after it
  // is the program's choice and is left out.
  const std::string shown = (tmpdir.path() / "take\xEF\xBF\xBD-\xEF\xBF\xBD/").string();
  EXPECT_EQ(text.substr(0, shown.size()), shown);
}

// A stop at each point of a start ends with nothing held, no capture
// running, and no recording but the one the stop answered: the stop wins,
// whichever point of the start it lands on, and the program starts again.
TEST_F(RelayCommandsTest, AStopAtEachPointOfAStartLeavesNothingHeldAndNoRecordingLost) {
  // Three of these are points that the session reports through its hook. WhileConnecting has none
  // and is recognised by what the service has received.
  enum class At { BeforeCapture, AfterCapture, WhileConnecting, AfterConnection };
  struct Case {
    const char* name;
    At at;
    bool stop_answers_a_recording;
  };
  const Case cases[] = {
      {"before the capture", At::BeforeCapture, false},
      {"after the capture", At::AfterCapture, true},
      {"while connecting", At::WhileConnecting, true},
      {"after the connection", At::AfterConnection, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The service waits for the test's word before it is ready.
    TestServer service([](ServerWs& ws, TestServer& server) -> net::awaitable<void> {
      co_await server.wait_signal("ready", 10s);
      co_await TestServer::send_text(ws, std::string(R"({"type":"ready"})"));
      co_await server.read_until_end(ws);
    });
    std::string stop_answer;
    // Called by the session in the middle of a start. call() waits for the stop's answer, so the
    // start is held at this point until the stop is through or ten seconds have passed.
    const auto stop_at = [&](session::StartPoint point) {
      if (c.at == At::BeforeCapture && point == session::StartPoint::BeforeCapture) stop_answer = call(app, "stop_coaching");
      if (c.at == At::AfterCapture && point == session::StartPoint::CaptureBegun) stop_answer = call(app, "stop_coaching");
      if (c.at == At::AfterConnection && point == session::StartPoint::Connected) stop_answer = call(app, "stop_coaching");
    };
    program.session().on_start_point(stop_at);
    auto start = begin_call(app, "start_coaching", start_args(service));
    if (c.at == At::WhileConnecting) {
      // The start message has arrived and ready is not sent yet, so the start is certainly between
      // the two.
      ASSERT_TRUE(service.await([](const Received& r) { return r.texts.size() == 1; }));
      stop_answer = call(app, "stop_coaching");
    }
    // Given in every case; where the stop came before the capture, no script is there to wait for
    // it.
    service.signal("ready");
    EXPECT_EQ(finish(start), "null");
    // The hook refers to variables of this round, and the second start below must run without a
    // stop in its way.
    program.session().on_start_point(nullptr);

    EXPECT_FALSE(program.session().holds_coaching());
    EXPECT_FALSE(program.session().capture().capturing());
    // No capture thread may be left, and not only the flag cleared.
    EXPECT_EQ(program.session().capture().thread_count(), 0U);
    EXPECT_EQ(fake->activity().streams_open, 0U);
    if (c.stop_answers_a_recording) {
      ASSERT_EQ(stop_answer.front(), '"') << stop_answer;
      EXPECT_TRUE(std::filesystem::exists(json::parse(stop_answer).as_string().c_str()));
      // Exactly one file: the one the stop answered, neither deleted by the overtaken start nor
      // joined by a second.
      EXPECT_EQ(wav_files(), 1U);
      // A connection that became ready after the stop is closed, not held.
      EXPECT_TRUE(service.await([](const Received& r) { return r.ends == 1; }));
    } else {
      EXPECT_EQ(stop_answer, "null");
      EXPECT_EQ(wav_files(), 0U);
      // Stopped before the capture, the start does not even connect.
      EXPECT_TRUE(service.received().targets.empty());
    }
    EXPECT_EQ(call(app, "stop_coaching"), "null");

    // The program starts again.
    TestServer again(ready_then_listen());
    // A complete session on a fresh service, to show that the overtaken start left nothing that
    // blocks the next one.
    EXPECT_EQ(call(app, "start_coaching", start_args(again)), "null");
    const std::string path = call(app, "stop_coaching");
    ASSERT_EQ(path.front(), '"') << path;
    // Removes this round's recordings, so that the next case counts its files from zero.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tmpdir.path())) {
      if (entry.path().extension() == ".wav") std::filesystem::remove(entry.path());
    }
  }
}

// Two programs in one process: neither sees the other's session or scan.
TEST_F(RelayCommandsTest, TwoProgramsSideBySideDoNotSeeEachOthersSessionOrScan) {
  // A backend of its own with an endpoint of the same name, "mic": only the counts kept by each
  // backend can tell which program opened it.
  auto other_backend = std::make_shared<fake::FakeAudioBackend>();
  other_backend->add_endpoint({"mic", "mic name", DataFlow::Capture, kMono16k, PacketScript().timeouts(1).repeat(), {}});
  Program other(other_backend);
  auto other_app = std::make_shared<fake::HeadlessApp>();
  other_app->set_command_handler(commands::command_handler(other));

  EXPECT_EQ(call(app, "start_capture", json::object{{"micDevice", "mic"}}), "null");
  EXPECT_TRUE(program.session().capture().capturing());
  EXPECT_FALSE(other.session().capture().capturing());
  // The other program captures on its own, and its stop ends its capture only.
  EXPECT_EQ(call(other_app, "start_capture", json::object{{"micDevice", "mic"}}), "null");
  EXPECT_EQ(call(other_app, "stop_capture"), "null");
  EXPECT_FALSE(other.session().capture().capturing());
  EXPECT_TRUE(program.session().capture().capturing());
  EXPECT_EQ(other_backend->activity().of("mic").opens, 1U);
  // Still one open: the other program's start and stop did not touch this backend.
  EXPECT_EQ(fake->activity().of("mic").opens, 1U);

  other_backend->add_endpoint(
      {"probe", "probe name", DataFlow::Capture, kMono16k,
       PacketScript().packet(fake::constant_frames(kMono16k, 160, 0.25)).repeat(), {}});
  EXPECT_EQ(call(other_app, "start_device_scan", json::object{{"deviceNames", json::array{"probe"}}}), "null");
  EXPECT_TRUE(other_app->await_count("scan-round", 1));
  EXPECT_TRUE(other.scan().scanning());
  EXPECT_FALSE(program.scan().scanning());
  // The first program has no scan, so its stop finds nothing to end and must not reach the
  // other's.
  EXPECT_EQ(call(app, "stop_device_scan"), "null");
  EXPECT_TRUE(other.scan().scanning());
  // Stopping a whole program ends its own scan, while the capture of the first goes on.
  other.stop();
  EXPECT_FALSE(other.scan().scanning());
  EXPECT_TRUE(program.session().capture().capturing());
  EXPECT_EQ(call(app, "stop_capture"), "null");
}

}  // namespace
}  // namespace vantorell::relay::test

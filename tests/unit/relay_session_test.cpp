// A coaching session against an in-test service: the set-up and its
// failure texts, the frames on the wire, the service's messages as log
// lines and events, speech on the fake output, the stop and the silence
// rule.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "core/relay/connect.hpp"
#include "core/relay/socket.hpp"
#include "platform/fake/fake_audio.hpp"
#include "recording_sink.hpp"
#include "relay_test_server.hpp"

namespace vantorell::relay::test {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

using Bytes = std::vector<std::uint8_t>;

audio::AudioChunk chunk_of(std::uint8_t value) { return audio::AudioChunk(3200, value); }

// Braced lists inside coroutines trip GCC 12, so the byte strings the
// scripts send are made out here.
const Bytes kEarlySpeech{1, 2, 3, 4};
const Bytes kThreeSamples{1, 0, 2, 0, 0xFF, 0xFF, 9};  // the odd last byte is ignored
const Bytes kOneByte{7};
const Bytes kTwoBytes{1, 2};

std::string ready_with(const char* tracking) {
  return std::string(R"({"type":"ready","tracking_id":)") + tracking + "}";
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Standard error into a file that the test reads while other threads write
// to it, for lines whose time the test cannot know.
class StderrFile {
 public:
  StderrFile() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(path_.string().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) ADD_FAILURE() << "cannot open " << path_ << " for standard error";
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrFile() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::filesystem::remove(path_);
  }
  StderrFile(const StderrFile&) = delete;
  StderrFile& operator=(const StderrFile&) = delete;

  std::string text() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  bool await(const std::string& line, std::chrono::milliseconds timeout = 5s) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (text().find(line) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

 private:
  // GoogleTest's scratch folder rather than the system's: the file is
  // opened by a narrow name, which on Windows cannot carry every letter of a
  // user's temporary folder ("Zoë Test").
  std::filesystem::path path_ = std::filesystem::path(::testing::TempDir()) /
                                ("vantorell-stderr-" + std::to_string(::getpid()) + ".txt");
  int saved_ = -1;
};

class RelaySessionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    mic.reset();
    speaker.reset();
  }

  // Runs connect_relay on the test's pool with fresh chunk channels.
  std::optional<Result<CoachSession>> connect(std::string url, StartOptions start = {}, RelayTimings timings = {}) {
    auto [mic_sink, mic_chunks] = make_chunk_channel(pool.get_executor());
    auto [speaker_sink, speaker_chunks] = make_chunk_channel(pool.get_executor());
    mic = std::move(mic_sink);
    speaker = std::move(speaker_sink);
    RelayRequest request{std::move(url), std::move(start), std::move(mic_chunks), std::move(speaker_chunks), backend};
    auto future = net::co_spawn(
        pool,
        [&, request = std::move(request)]() mutable -> net::awaitable<std::optional<Result<CoachSession>>> {
          co_return co_await connect_relay(pool.get_executor(), app, framework::logger_of(app), std::move(request), timings);
        },
        net::use_future);
    if (future.wait_for(10s) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  std::string error_of(std::string url, RelayTimings timings = {}) {
    auto result = connect(std::move(url), {}, timings);
    if (!result) return "<no answer>";
    return result->ok() ? "<connected>" : result->error().text;
  }

  net::thread_pool pool{2};
  std::shared_ptr<fake::HeadlessApp> app = std::make_shared<fake::HeadlessApp>();
  std::shared_ptr<fake::FakeAudioBackend> backend = std::make_shared<fake::FakeAudioBackend>();
  audio::ChunkSinkPtr mic, speaker;
};

TEST_F(RelaySessionTest, SetUpFailuresAnswerTheirTextsAndReleaseTheChannels) {
  const auto port = std::to_string(closed_port());
  TestServer unauthorized(HttpRefusal{401, "no"});
  TestServer closes_at_once([](ServerWs& ws, TestServer&) -> net::awaitable<void> {
    co_await ws.close();
  });
  TestServer drops_connection([](ServerWs& ws, TestServer&) -> net::awaitable<void> {
    ws.drop();
    co_return;
  });
  TestServer refuses([](ServerWs& ws, TestServer&) -> net::awaitable<void> {
    co_await TestServer::send_text(ws, std::string(R"({"type":"transcript","speaker":"Them","text":"x","final":true})"));
    co_await TestServer::send_text(ws, std::string(R"({"type":"error","message":"bad token"})"));
  });

  struct Case {
    std::string url;
    std::string error;
    std::vector<std::string> lines;
  };
  const std::string query = "?token=secret-token&mode=coaching";
  const Case cases[] = {
      {"http://127.0.0.1:" + port + "/ws" + query, "URL error: URL scheme not supported",
       {"[relay] connecting to http://127.0.0.1:" + port + "/ws"}},
      {"ws:///ws" + query, "URL error: No host name in the URL", {"[relay] connecting to ws:///ws"}},
      {"ws://127.0.0.1:" + port + "/ws" + query, "IO error: Connection refused",
       {"[relay] connecting to ws://127.0.0.1:" + port + "/ws"}},
      {unauthorized.url(), "HTTP error: 401 Unauthorized", {"[relay] connecting to " + unauthorized.url("/ws")}},
      {closes_at_once.url(), "server closed before ready",
       {"[relay] connecting to " + closes_at_once.url("/ws"), "[relay] connected"}},
      {drops_connection.url(), "server closed before ready",
       {"[relay] connecting to " + drops_connection.url("/ws"), "[relay] connected"}},
      {refuses.url(), "bad token",
       {"[relay] connecting to " + refuses.url("/ws"), "[relay] connected", "[relay] server error: bad token"}},
  };
  for (const auto& c : cases) {
    app = std::make_shared<fake::HeadlessApp>();
    EXPECT_EQ(error_of(c.url), c.error) << c.url;
    EXPECT_EQ(log_lines(*app), c.lines) << c.url;
    EXPECT_TRUE(window_events(*app).empty()) << c.url;
    // The receiving ends went with the failed set-up.
    EXPECT_FALSE(mic->try_send(chunk_of(1))) << c.url;
    EXPECT_FALSE(speaker->try_send(chunk_of(1))) << c.url;
  }
}

TEST_F(RelaySessionTest, ASilentServiceEndsTheSetUpAtItsTimeLimit) {
  TestServer silent([](ServerWs& ws, TestServer& server) -> net::awaitable<void> {
    co_await server.read_until_end(ws);
  });
  RelayTimings timings;
  timings.setup_timeout = 200ms;
  EXPECT_EQ(error_of(silent.url(), timings), kSetupTimeoutText);
  // The program let go of the connection.
  EXPECT_TRUE(silent.await([](const Received& r) { return r.ends == 1; }));
}

// The time limit covers the name look-up as well: a resolver that never
// answers ends the set-up at the limit, and one that answers at once is not
// held until it.
TEST_F(RelaySessionTest, TheSetUpsTimeLimitCoversTheNameLookUp) {
  std::atomic<int> asked{0};
  const NameResolver never_answers = [&asked](net::any_io_executor executor, std::string,
                                              std::string) -> net::awaitable<Result<ResolvedAddresses>> {
    ++asked;
    net::steady_timer never(executor, std::chrono::hours(1));
    co_await never.async_wait(net::as_tuple(net::use_awaitable));
    co_return make_error("answered after all");
  };
  const NameResolver finds_nothing = [&asked](net::any_io_executor, std::string,
                                              std::string) -> net::awaitable<Result<ResolvedAddresses>> {
    ++asked;
    co_return make_error("IO error: could not resolve to any address");
  };
  struct Case {
    const char* name;
    const NameResolver& resolve;
    std::chrono::milliseconds limit;
    std::string error;
  };
  const Case cases[] = {
      {"never answers", never_answers, 300ms, kSetupTimeoutText},
      {"finds nothing", finds_nothing, 60'000ms, "IO error: could not resolve to any address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asked = 0;
    auto strand = net::make_strand(pool);
    const auto began = std::chrono::steady_clock::now();
    auto opened = net::co_spawn(
        strand,
        [&]() -> net::awaitable<std::optional<Result<std::shared_ptr<RelaySocket>>>> {
          co_return co_await open_socket(strand, "ws://coach.test:8787/ws?token=t", began + c.limit, c.resolve);
        },
        net::use_future);
    ASSERT_EQ(opened.wait_for(20s), std::future_status::ready);
    const auto took = std::chrono::steady_clock::now() - began;
    const auto result = opened.get();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error().text, c.error);
    EXPECT_EQ(asked, 1);
    if (c.error == kSetupTimeoutText) {
      EXPECT_GE(took, c.limit);
    } else {
      EXPECT_LT(took, 10s) << "held until the limit";
    }
  }
}

TEST_F(RelaySessionTest, ReadyStartsStreamingAndMessagesBecomeLinesAndEvents) {
  TestServer service([](ServerWs& ws, TestServer& server) -> net::awaitable<void> {
    // Nothing before "ready" reaches the window or the speaker.
    co_await TestServer::send_text(ws, std::string(R"({"type":"tip_done","text":"early"})"));
    co_await TestServer::send_binary(ws, kEarlySpeech);
    co_await TestServer::send_text(ws, std::string("not json"));
    co_await TestServer::send_text(ws, ready_with(R"("")"));
    co_await server.wait_signal("go");
    static const std::vector<std::string> messages{
             R"({"type":"transcript","speaker":"Them","text":"Hi","final":true})",
             R"({"type":"transcript","speaker":"You","text":"partial","final":false})",
             R"({"type":"tip_delta","text":"Sm"})",
             R"({"type":"tip_done","text":"Smile"})",
             R"({"type":"interviewer","text":"Why?"})",
             R"(["turn","You"])",
             R"({"type":"tts_start"})",
             R"({"type":"error","message":"oops"})",
             R"({"type":"Ready"})",
             R"({"type":"ready","tracking_id":"again"})",
         };
    for (const auto& text : messages) co_await TestServer::send_text(ws, text);
    co_await TestServer::send_binary(ws, kThreeSamples);
    co_await TestServer::send_binary(ws, kOneByte);
    co_await TestServer::send_binary(ws, Bytes());
    co_await server.read_until_end(ws);
  });

  auto session = connect(service.url(), {"h\xC3\xA9llo", "coaching", std::nullopt, true});
  ASSERT_TRUE(session && session->ok()) << (session ? session->error().text : "no answer");
  EXPECT_EQ(window_events(*app), (std::vector<std::string>{"tracking-id \"\"", "gemini-status \"connected\""}));

  const Received upgrade = service.received();
  EXPECT_EQ(upgrade.targets, std::vector<std::string>{"/ws?token=secret-token&mode=coaching"});
  auto names = upgrade.header_names.at(0);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Connection", "Host", "Sec-WebSocket-Key", "Sec-WebSocket-Version",
                                             "Upgrade"}));
  EXPECT_EQ(upgrade.texts.at(0), R"({"context":"h)" "\xC3\xA9" R"(llo","include_resume":true,"mode":"coaching","type":"start"})");

  // Chunks of the two sources, interleaved; each reaches the service as one
  // tagged frame, in order per source.
  for (std::uint8_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(mic->try_send(chunk_of(i)));
    ASSERT_TRUE(speaker->try_send(chunk_of(static_cast<std::uint8_t>(100 + i))));
  }
  service.signal("go");
  ASSERT_TRUE(service.await([](const Received& r) { return r.frames.size() == 6; }));
  std::vector<std::uint8_t> mic_values, speaker_values;
  for (const auto& frame : service.received().frames) {
    ASSERT_EQ(frame.size(), 3201U);
    ASSERT_TRUE(std::all_of(frame.begin() + 1, frame.end(), [&](std::uint8_t b) { return b == frame[1]; }));
    (frame[0] == kMicTag ? mic_values : speaker_values).push_back(frame[1]);
    EXPECT_TRUE(frame[0] == kMicTag || frame[0] == kSpeakerTag);
  }
  EXPECT_EQ(mic_values, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(speaker_values, (std::vector<std::uint8_t>{101, 102, 103}));

  ASSERT_TRUE(app->await_count("server-error", 1));
  EXPECT_EQ(window_events(*app), (std::vector<std::string>{
                                     "tracking-id \"\"",
                                     "gemini-status \"connected\"",
                                     "transcript-final [\"Them\",\"Hi\"]",
                                     "suggestion-delta \"Sm\"",
                                     "suggestion-done \"Smile\"",
                                     "interviewer-text \"Why?\"",
                                     "turn-signal \"You\"",
                                     "tts-start null",
                                     "server-error \"oops\"",
                                 }));
  ASSERT_TRUE(backend->output->await([](const fake::OutputActivity& a) { return !a.appended.empty(); }));
  const auto played = backend->output->activity();
  EXPECT_EQ(played.sample_rate, 24000U);
  EXPECT_EQ(played.channels, 1U);
  EXPECT_EQ(played.appended, (std::vector<std::vector<std::int16_t>>{{1, 2, -1}}));

  // The end of capture ends the forwarders, then the writer closes the
  // connection with a Close frame without a code; the service's answer
  // ends the reader without the time-out line.
  mic.reset();
  speaker.reset();
  ASSERT_TRUE(service.await([](const Received& r) { return r.client_closes == 1; }));
  EXPECT_FALSE(service.received().close_had_code);
  ASSERT_TRUE(app->await_count("gemini-status", 2));
  EXPECT_EQ(window_events(*app).back(), "gemini-status \"disconnected\"");
  const auto lines = log_lines(*app);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[relay] connecting to " + service.url("/ws"),
                       "[relay] connected",
                       "[relay] sending context (5 chars)",
                       "[relay] server ready",
                       "[coach] Them: Hi",
                       "[coach] tip: Smile",
                       "[practice] interviewer: Why?",
                       "[coach] server error: oops",
                       "[relay] disconnected",
                   }));
  // The reader's end lets the player end, which releases the output.
  EXPECT_TRUE(backend->output->await([](const fake::OutputActivity& a) { return a.closed == 1; }));
  EXPECT_EQ(backend->output->activity().appended.size(), 1U);
}

// A service decides how long its texts are: each one logged keeps a bounded
// prefix and names its full length, while the window still gets it whole.
TEST_F(RelaySessionTest, AHugeTipIsLoggedAsABoundedPrefixWithItsLength) {
  TestServer service([](ServerWs& ws, TestServer& server) -> net::awaitable<void> {
    co_await TestServer::send_text(ws, ready_with("null"));
    co_await TestServer::send_text(ws, R"({"type":"tip_done","text":")" + std::string(4'000'000, 'a') + R"("})");
    co_await server.read_until_end(ws);
  });
  auto session = connect(service.url());
  ASSERT_TRUE(session && session->ok());
  ASSERT_TRUE(app->await_count("suggestion-done", 1));
  EXPECT_EQ(app->payloads("suggestion-done").at(0).as_string().size(), 4'000'000U);
  const auto lines = log_lines(*app);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[coach] tip: " + std::string(500, 'a') + "... [4000000 chars]");
  session->value().stop();
}

TEST_F(RelaySessionTest, StopSilencesSpeechAtOnceAndSendsNothingMore) {
  TestServer service([](ServerWs& ws, TestServer& server) -> net::awaitable<void> {
    co_await TestServer::send_text(ws, ready_with("null"));
    co_await server.wait_signal("speak");
    co_await TestServer::send_binary(ws, std::vector<std::uint8_t>(4800, 1));
    co_await server.wait_signal("speak again");
    co_await TestServer::send_binary(ws, std::vector<std::uint8_t>(4800, 2));
    co_await server.read_until_end(ws);
  });
  auto session = connect(service.url());
  ASSERT_TRUE(session && session->ok());
  EXPECT_EQ(window_events(*app), std::vector<std::string>{"gemini-status \"connected\""});

  service.signal("speak");
  ASSERT_TRUE(backend->output->await([](const fake::OutputActivity& a) { return a.appended.size() == 1; }));
  session->value().stop();
  // Stopped and released in the stop itself.
  EXPECT_EQ(backend->output->activity().stops, 1U);
  EXPECT_EQ(backend->output->activity().closed, 1U);
  session->value().stop();  // a second stop changes nothing
  EXPECT_EQ(backend->output->activity().stops, 1U);

  service.signal("speak again");
  // The writer takes this frame, sees the stop and closes instead.
  ASSERT_TRUE(mic->try_send(chunk_of(9)));
  ASSERT_TRUE(service.await([](const Received& r) { return r.client_closes == 1; }));
  EXPECT_TRUE(service.received().frames.empty());
  ASSERT_TRUE(app->await_count("gemini-status", 2));
  EXPECT_EQ(backend->output->activity().appended.size(), 1U);
}

TEST_F(RelaySessionTest, StopEndsTheConnectionWithinItsBoundWhenTheServiceStopsReading) {
  TestServer service([](ServerWs& ws, TestServer& server) -> net::awaitable<void> {
    co_await TestServer::send_text(ws, ready_with("null"));
    // Neither reads nor writes until the test has seen the outcome.
    co_await server.wait_signal("read", 60s);
    co_await server.read_until_end(ws);
  });
  RelayTimings timings;
  timings.silence_limit = 60s;  // only the stop may end this session
  auto session = connect(service.url(), {}, timings);
  ASSERT_TRUE(session && session->ok());

  // Audio until every buffer on the way is full and the writer waits in a send.
  const audio::AudioChunk big(32000, 5);
  auto last_taken = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - last_taken < 1s) {
    if (mic->try_send(big)) {
      last_taken = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }

  // As stop_coaching does: the capture ends, then the session stops.
  mic.reset();
  speaker.reset();
  session->value().stop();
  // The connection is let go of within the bound on the last sends and the
  // closing handshake, so the reader ends.
  EXPECT_TRUE(app->await_count("gemini-status", 2, 10s));
  service.signal("read");
  EXPECT_TRUE(service.await([](const Received& r) { return r.ends == 1; }, 20s));
}

TEST_F(RelaySessionTest, SilenceForTheLimitEndsTheReader) {
  TestServer service([](ServerWs& ws, TestServer& server) -> net::awaitable<void> {
    co_await TestServer::send_text(ws, ready_with(R"("t-1")"));
    co_await server.read_until_end(ws);
  });
  RelayTimings timings;
  timings.silence_limit = 150ms;
  auto session = connect(service.url(), {}, timings);
  ASSERT_TRUE(session && session->ok());
  ASSERT_TRUE(app->await_count("gemini-status", 2));
  EXPECT_EQ(window_events(*app), (std::vector<std::string>{"tracking-id \"t-1\"", "gemini-status \"connected\"",
                                                           "gemini-status \"disconnected\""}));
  const auto lines = log_lines(*app);
  ASSERT_GE(lines.size(), 2U);
  EXPECT_EQ(lines[lines.size() - 2], "[relay] heartbeat timeout \u2014 no server messages for 10s");
  EXPECT_EQ(lines.back(), "[relay] disconnected");
  // The writer still runs: audio keeps flowing until the session stops.
  ASSERT_TRUE(mic->try_send(chunk_of(1)));
  EXPECT_TRUE(service.await([](const Received& r) { return r.frames.size() == 1; }));
}

TEST_F(RelaySessionTest, PingsAloneKeepTheConnectionAlive) {
  TestServer service([](ServerWs& ws, TestServer&) -> net::awaitable<void> {
    co_await TestServer::send_text(ws, ready_with("null"));
    net::steady_timer timer(co_await net::this_coro::executor);
    // Three times the silence limit in all, never more than a fifth of it
    // without a ping.
    for (int i = 0; i < 15; ++i) {
      timer.expires_after(40ms);
      co_await timer.async_wait(kTuple);
      co_await ws.ping();
    }
    co_await ws.close();
  });
  RelayTimings timings;
  timings.silence_limit = 200ms;
  auto session = connect(service.url(), {}, timings);
  ASSERT_TRUE(session && session->ok());
  ASSERT_TRUE(app->await_count("gemini-status", 2));
  EXPECT_FALSE(contains(log_lines(*app), "[relay] heartbeat timeout \u2014 no server messages for 10s"));
}

TEST_F(RelaySessionTest, QueuedSpeechIsCappedWithOneLinePerOverflow) {
  auto slot = std::make_shared<TtsSinkSlot>();
  auto [speech_out, speech_in] = make_speech_channel();
  // 40 bytes are 20 frames; the cap of 1 ms is 24 frames.
  for (int value = 1; value <= 3; ++value) ASSERT_TRUE(speech_out.send(Bytes(40, static_cast<std::uint8_t>(value))));
  {
    auto ended = std::move(speech_out);  // the reader's end: the player drains, then ends
  }
  // The player needs no application: a recording sink behind its logger.
  vantorell::test::RecordingSink sink;
  const auto log_dir = std::filesystem::path(::testing::TempDir()) / "vantorell-tts-log";
  auto logger = std::make_shared<log::Logger>(sink, [&] { return log_dir; });
  CaptureStderr();
  run_tts_player(backend, std::move(speech_in), slot, logger, 1ms);
  const std::string err = GetCapturedStderr();
  const auto played = backend->output->activity();
  ASSERT_EQ(played.appended.size(), 1U);
  EXPECT_EQ(played.appended[0], std::vector<std::int16_t>(20, 0x0101));
  EXPECT_EQ(err, "[tts] too much speech queued, dropping speech\n");
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].first, "debug-log");
  EXPECT_TRUE(events[0].second.as_string().ends_with("] [tts] too much speech queued, dropping speech"));
  // The player released its output when the channel ended.
  EXPECT_EQ(played.closed, 1U);
  EXPECT_FALSE(slot->sink);
}

TEST_F(RelaySessionTest, WithoutAnOutputTheSessionRunsSilently) {
  TestServer service([](ServerWs& ws, TestServer& server) -> net::awaitable<void> {
    co_await TestServer::send_text(ws, ready_with("null"));
    co_await TestServer::send_binary(ws, kTwoBytes);
    co_await TestServer::send_text(ws, std::string(R"({"type":"tip_done","text":"still here"})"));
    co_await server.read_until_end(ws);
  });
  for (auto stage : {audio::OutputStage::Device, audio::OutputStage::Stream}) {
    app = std::make_shared<fake::HeadlessApp>();
    backend->output->fail_with(audio::OutputError{stage, "none"});
    StderrFile err;
    auto session = connect(service.url());
    ASSERT_TRUE(session && session->ok());
    ASSERT_TRUE(app->await_count("suggestion-done", 1));
    // The player thread says so in its own time.
    EXPECT_TRUE(err.await(stage == audio::OutputStage::Device ? "[tts] failed to open audio output\n"
                                                              : "[tts] failed to create sink\n"))
        << err.text();
    session->value().stop();
  }
}

}  // namespace
}  // namespace vantorell::relay::test

// Capture threads: ratio, chunking, level events, the relay channel, the
// recording hand-off, set-up and read failures, the threads' exception
// boundary, and the rules that order begins and ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <system_error>
#include <thread>

#include "audio_test_support.hpp"
#include "core/audio/capture.hpp"
#include "core/audio/capture_state.hpp"
#include "core/audio/convert.hpp"

namespace vantorell::audio::test {
namespace {

namespace fs = std::filesystem;
using fake::PacketScript;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// 48,000 Hz is exactly 3 x 16,000 Hz, so 4,800 frames in this format make one chunk of 1,600
// output samples. The frame counts in the tests below are chosen around that number.
const MixFormat kStereoFloat48k = fake::float_format(48000, 2);

// Polls for something no fake counter reports (a channel closed after its
// thread let go of it).
bool eventually(const std::function<bool()>& done) {
  // Gives up after 5,000 pauses of at least 1 ms, so after five seconds or more. The extra check
  // at the end catches a change during the last pause.
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

std::vector<std::int16_t> samples(const AudioChunk& chunk) { return pcm16_bytes_to_i16(chunk); }

using AudioCaptureTest = AudioTest;

TEST(AudioCaptureRatio, NearestWholeRatioForRatesThatAreNoMultipleOf16k) {
  struct Case {
    std::uint32_t rate, ratio;
    bool flagged;
  };
  // The ratio is rate / 16,000 rounded to the nearest whole number, with halves going up: 44,100
  // gives 2.76 and so 3, 24,000 gives 1.5 and so 2, 8,000 gives 0.5 and so 1. Just below that,
  // 7,999 rounds to 0. A rate of 0 also has ratio 0 but is not flagged, so ratio 0 can come with
  // either flag.
  const Case cases[] = {{48000, 3, false}, {96000, 6, false}, {32000, 2, false}, {16000, 1, false},
                        {44100, 3, true},  {24000, 2, true},  {22050, 1, true},  {8000, 1, true},
                        {7999, 0, true},   {0, 0, false}};
  for (const auto& c : cases) {
    const CaptureRatio r = capture_ratio(c.rate);
    EXPECT_EQ(r.ratio, c.ratio) << c.rate;
    EXPECT_EQ(r.non_integer, c.flagged) << c.rate;
  }
}

TEST_F(AudioCaptureTest, At44100HzSaysSoOnceAndMakesChunksOf4800Frames) {
  const MixFormat format = fake::pcm_format(44100, 2, 16);
  // At ratio 3 a chunk takes 4,800 input frames. The first packet is one frame short of that, and
  // the second brings the total to 9,600, so exactly two chunks come out with nothing left over.
  add("mic", DataFlow::Capture, format, PacketScript().packet(fake::constant_frames(format, 4799, 0.5))
                                            .packet(fake::constant_frames(format, 4801, 0.5)));
  TestChannel channel(10);
  // Capturing starts before begin() so that the thread's first lines are caught, and the text is
  // read only after end() has joined the thread, when it can write no more.
  CaptureStderr();
  ASSERT_TRUE(capture.begin(app, logger, "mic", std::nullopt, channel.sink(), nullptr, false).ok());
  ASSERT_TRUE(app->await_count("audio-level", 2));
  ASSERT_TRUE(capture.end().ok());
  // Comparing the whole text also proves that the ratio line is not printed again for the second
  // chunk.
  EXPECT_EQ(GetCapturedStderr(),
            "[wasapi] capture format: 44100Hz 2ch 16bit int\n"
            "[wasapi] non-integer ratio 44100/16000, using nearest\n");
  const auto chunks = channel.chunks();
  ASSERT_EQ(chunks.size(), 2U);
  EXPECT_EQ(chunks[0].size(), kChunkBytes);
  EXPECT_TRUE(channel.closed());
}

TEST_F(AudioCaptureTest, FramesBeyondAChunkWaitForTheNextPacket) {
  // The first packet fills one chunk of 4,800 frames and leaves 1,200; the 3,600 of the second
  // packet complete the next chunk. The opposite signs show which packet a sample came from.
  add("mic", DataFlow::Capture, kStereoFloat48k,
      PacketScript()
          .packet(fake::constant_frames(kStereoFloat48k, 6000, 0.25))
          .packet(fake::constant_frames(kStereoFloat48k, 3600, -0.25)));
  TestChannel channel(10);
  ASSERT_TRUE(capture.begin(app, logger, "mic", std::nullopt, channel.sink(), nullptr, false).ok());
  ASSERT_TRUE(app->await_count("audio-level", 2));
  ASSERT_TRUE(capture.end().ok());

  const auto chunks = channel.chunks();
  ASSERT_EQ(chunks.size(), 2U);
  const auto second = samples(chunks[1]);
  // 1,200 frames of the first packet are left over: 400 output samples.
  EXPECT_EQ(std::count(second.begin(), second.begin() + 400, 8191), 400);
  // 3,600 frames at 3 frames a sample are 1,200 samples, the rest of the 1,600 in the chunk.
  EXPECT_EQ(std::count(second.begin() + 400, second.end(), -8191), 1200);
}

TEST_F(AudioCaptureTest, OneLevelEventPerChunk) {
  add("mic", DataFlow::Capture, kStereoFloat48k,
      PacketScript()
          .packet(fake::constant_frames(kStereoFloat48k, 4800, 0.5))
          .packet(fake::tone_frames(kStereoFloat48k, 4800, 0.5, 1000.0)));
  fake->set_default(DataFlow::Capture, "mic");
  // No sinks are passed, so this also shows that levels are measured and sent when no channel
  // takes the chunks.
  ASSERT_TRUE(capture.begin(app, logger, std::nullopt, std::nullopt, nullptr, nullptr, false).ok());
  ASSERT_TRUE(app->await_count("audio-level", 2));
  ASSERT_TRUE(capture.end().ok());

  const auto levels = app->payloads("audio-level");
  ASSERT_EQ(levels.size(), 2U);
  // DC at 0.5 becomes 16,383: 16,383 / 32,768 as the float's shortest form.
  ASSERT_EQ(levels[0].as_object().size(), 2U);
  // With the size of 2 checked before, this pins the order of the keys too: "rms" first, then
  // "peak".
  EXPECT_EQ(levels[0].as_object().begin()->key(), "rms");
  EXPECT_EQ(member(levels[0], "rms"), 0.49996948);
  EXPECT_EQ(member(levels[0], "peak"), 0.49996948);
  // A 1 kHz tone of amplitude 0.5, box-averaged over 3 frames: 0.5 x 0.9943.
  EXPECT_NEAR(member(levels[1], "rms"), 0.5 * 0.99430 / std::sqrt(2.0), 1e-3);
  // At 48,000 Hz a 1 kHz tone advances 7.5 degrees a frame, so averaging 3 frames scales it by (1
  // + 2 cos 7.5°) / 3 = 0.99430. Output samples lie 22.5 degrees apart, and the one nearest the
  // crest misses it by 7.5 degrees, which gives the factor cos 7.5° = 0.99144. The RMS needs no
  // such factor because 1,600 samples cover 100 whole periods.
  EXPECT_NEAR(member(levels[1], "peak"), 0.5 * 0.99430 * 0.99144, 1e-3);
  EXPECT_EQ(app->count("audio-level-speaker"), 0U);
}

TEST_F(AudioCaptureTest, AFullChannelDropsTheChunkButItIsStillMeasuredAndRecorded) {
  const auto three_chunks = PacketScript().packet(fake::constant_frames(kStereoFloat48k, 4800, 0.25), 3);
  add("mic", DataFlow::Capture, kStereoFloat48k, three_chunks);
  add("spk", DataFlow::Render, kStereoFloat48k, three_chunks);
  // Room for one chunk, and nothing empties it during the test, so the second and third microphone
  // chunks find it full. The speaker's channel has room for all three.
  TestChannel mic(1);
  TestChannel speaker(10);
  CaptureStderr();
  ASSERT_TRUE(capture.begin(app, logger, "mic", "spk", mic.sink(), speaker.sink(), true).ok());
  ASSERT_TRUE(app->await_count("audio-level", 3));
  ASSERT_TRUE(app->await_count("audio-level-speaker", 3));
  auto ended = capture.end();
  const std::string err = GetCapturedStderr();

  ASSERT_TRUE(ended.ok());
  ASSERT_TRUE(ended.value().has_value());
  const fs::path path = *ended.value();
  // A 44-byte header, then 3 chunks of 1,600 stereo frames at 4 bytes each: 19,244 bytes. The two
  // chunks dropped from the microphone's channel are therefore in the file.
  EXPECT_EQ(fs::file_size(path), 44U + 3 * 1600 * 4);
  EXPECT_NE(err.find("[audio] recording stereo to " + path.string() + "\n"), std::string::npos);
  // Offers are counted whether or not the chunk is taken, so 3 offered and 1 kept means that 2
  // were dropped.
  EXPECT_EQ(mic.offered(), 3U);
  EXPECT_EQ(mic.chunks().size(), 1U);
  EXPECT_EQ(speaker.chunks().size(), 3U);
  EXPECT_TRUE(mic.closed());
  EXPECT_TRUE(speaker.closed());
}

TEST_F(AudioCaptureTest, AReadErrorEndsThatThreadWhileTheOtherGoesOn) {
  add("mic", DataFlow::Capture, kStereoFloat48k,
      PacketScript().packet(fake::constant_frames(kStereoFloat48k, 4800, 0.25)));
  add("spk", DataFlow::Render, kStereoFloat48k);
  TestChannel mic(10);
  TestChannel speaker(10);
  CaptureStderr();
  ASSERT_TRUE(capture.begin(app, logger, "mic", "spk", mic.sink(), speaker.sink(), false).ok());
  ASSERT_TRUE(app->await_count("audio-level", 1));

  fake->remove_endpoint("mic");
  // The channel closes when the thread lets go of its sink, so this waits for the microphone
  // thread's end. The speaker's packets are pushed only afterwards, which makes its two events
  // proof that it outlived the other thread.
  EXPECT_TRUE(eventually([&] { return mic.closed(); }));
  fake->push_packet("spk", fake::constant_frames(kStereoFloat48k, 4800, 0.5));
  fake->push_packet("spk", fake::constant_frames(kStereoFloat48k, 4800, 0.5));
  ASSERT_TRUE(app->await_count("audio-level-speaker", 2));
  EXPECT_FALSE(speaker.closed());
  // One thread's end does not clear the capturing flag; that is left to end().
  EXPECT_TRUE(capture.capturing());
  ASSERT_TRUE(capture.end().ok());

  const std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("[wasapi] read error: the audio endpoint device has been removed\n"), std::string::npos);
  EXPECT_EQ(app->count("audio-level"), 1U);
  EXPECT_EQ(speaker.chunks().size(), 2U);
  EXPECT_TRUE(speaker.closed());
}

TEST_F(AudioCaptureTest, AlreadyCapturingClosesTheNewSinksAndLeavesTheRunningCaptureAlone) {
  add("mic", DataFlow::Capture, kStereoFloat48k);
  add("spk", DataFlow::Render, kStereoFloat48k);
  TestChannel running(10);
  ASSERT_TRUE(capture.begin(app, logger, "mic", std::nullopt, running.sink(), nullptr, false).ok());
  // Waits until the first capture has really started its device, so the second begin() meets a
  // running one and the count of starts below is settled.
  ASSERT_TRUE(fake->await([](const fake::AudioActivity& a) { return a.of("mic").starts == 1; }));

  TestChannel refused_mic(10);
  TestChannel refused_speaker(10);
  // Asks for a speaker and a recording, which the running capture has neither of. The checks below
  // can then show that the refusal comes before a folder is made or the speaker is opened.
  const Status second = capture.begin(app, logger, "mic", "spk", refused_mic.sink(), refused_speaker.sink(), true);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text, "Already capturing");
  EXPECT_TRUE(refused_mic.closed());
  EXPECT_TRUE(refused_speaker.closed());
  EXPECT_FALSE(fs::exists(tmpdir.recordings()));

  fake->push_packet("mic", fake::constant_frames(kStereoFloat48k, 4800, 0.5));
  // The chunk is offered right after its level event.
  EXPECT_TRUE(eventually([&] { return running.chunks().size() == 1; }));
  EXPECT_FALSE(running.closed());
  const auto activity = fake->activity();
  EXPECT_EQ(activity.of("mic").starts, 1U);
  EXPECT_EQ(activity.of("spk").opens, 0U);

  auto ended = capture.end();
  ASSERT_TRUE(ended.ok());
  // The running capture was begun without a recording, and the refused request must not have added
  // one.
  EXPECT_FALSE(ended.value().has_value());
  EXPECT_TRUE(running.closed());
}

TEST_F(AudioCaptureTest, AFailedRecordingLeavesNothingRunning) {
  add("mic", DataFlow::Capture, kStereoFloat48k);
  // Neither the recordings folder nor the one it falls back to can be made.
  std::ofstream(tmpdir.recordings()) << "not a folder";
  // Plain files stand where the folders would go, so creating either folder fails.
  std::ofstream(tmpdir.path() / "cache") << "not a folder";
  TestChannel mic(10);
  const Status failed = capture.begin(app, logger, "mic", std::nullopt, mic.sink(), nullptr, true);
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(failed.error().text.empty());
  EXPECT_FALSE(capture.capturing());
  EXPECT_TRUE(mic.closed());
  // The recording is set up before the capture threads, so its failure means that no endpoint was
  // even asked for.
  EXPECT_TRUE(fake->activity().open_calls.empty());

  // Without a recording the same object starts normally, so the failed attempt has not left it
  // marked as capturing.
  EXPECT_TRUE(capture.begin(app, logger, "mic", std::nullopt, nullptr, nullptr, false).ok());
}

TEST_F(AudioCaptureTest, DefaultEndpointsAndLoopbackFollowTheEndpointNotTheThread) {
  add("mic", DataFlow::Capture, kStereoFloat48k);
  add("spk", DataFlow::Render, fake::float_format(44100, 2));
  fake->set_default(DataFlow::Capture, "mic");
  fake->set_default(DataFlow::Render, "spk");

  // No ids: the default capture endpoint, and with a sink the default render
  // endpoint by loopback.
  TestChannel speaker(10);
  CaptureStderr();
  ASSERT_TRUE(capture.begin(app, logger, std::nullopt, std::nullopt, nullptr, speaker.sink(), false).ok());
  // Both threads have to reach their start before end() is called; otherwise one could be stopped
  // before it printed its format line.
  ASSERT_TRUE(fake->await([](const fake::AudioActivity& a) {
    return a.of("mic").starts == 1 && a.of("spk").starts == 1;
  }));
  ASSERT_TRUE(capture.end().ok());
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("[wasapi] capture format: 48000Hz 2ch 32bit float\n"), std::string::npos);
  EXPECT_NE(err.find("[wasapi] loopback format: 44100Hz 2ch 32bit float\n"), std::string::npos);
  auto activity = fake->activity();
  EXPECT_FALSE(activity.of("mic").loopback);
  EXPECT_TRUE(activity.of("spk").loopback);
  auto calls = activity.open_calls;
  // The two threads open their endpoints in either order, so the calls are sorted before they are
  // compared.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (decltype(calls){{"", DataFlow::Capture}, {"", DataFlow::Render}}));

  // A render endpoint given as the microphone is captured by loopback and
  // still reported as "audio-level".
  ASSERT_TRUE(capture.begin(app, logger, "spk", std::nullopt, nullptr, nullptr, false).ok());
  // 44,100 Hz rounds to ratio 3, so these 4,800 frames make one chunk and one level event.
  fake->push_packet("spk", fake::constant_frames(fake::float_format(44100, 2), 4800, 0.5));
  ASSERT_TRUE(app->await_count("audio-level", 1));
  ASSERT_TRUE(capture.end().ok());
  // The counter runs on across captures: one start as the speaker earlier, one as the microphone
  // now.
  EXPECT_EQ(fake->activity().of("spk").starts, 2U);
  EXPECT_TRUE(fake->activity().of("spk").loopback);
  EXPECT_EQ(app->count("audio-level-speaker"), 0U);
}

TEST_F(AudioCaptureTest, EachSetUpFailurePrintsItsLineAndClosesTheChannel) {
  struct Case {
    std::optional<SetupError> failure;
    std::string id;
    MixFormat format;
    std::string expected;
  };
  const std::string format_line = "[wasapi] capture format: 48000Hz 2ch 32bit float\n";
  // The rows follow the order of set-up. Failures from Init onwards come after the format line,
  // while the earlier ones and the two unusable formats print only their error, so the expected
  // texts also fix when the format is announced.
  const Case cases[] = {
      {SetupError{SetupStage::Enumerator, "e"}, "mic", kStereoFloat48k, "[wasapi] enumerator error: e\n"},
      {SetupError{SetupStage::Device, "d"}, "mic", kStereoFloat48k, "[wasapi] device error: d\n"},
      {std::nullopt, "nowhere", kStereoFloat48k, "[wasapi] device error: element not found\n"},
      {SetupError{SetupStage::Client, "c"}, "mic", kStereoFloat48k, "[wasapi] client error: c\n"},
      {SetupError{SetupStage::Format, "f"}, "mic", kStereoFloat48k, "[wasapi] format error: f\n"},
      {std::nullopt, "mic", fake::float_format(4000, 1),
       "[wasapi] format error: sample rate 4000 Hz is below 8000 Hz\n"},
      {std::nullopt, "mic", MixFormat{48000, 2, 32, 0, true},
       "[wasapi] format error: format has a block alignment of 0\n"},
      {SetupError{SetupStage::Init, "i"}, "mic", kStereoFloat48k, format_line + "[wasapi] init error: i\n"},
      {SetupError{SetupStage::Event, "v"}, "mic", kStereoFloat48k, format_line + "[wasapi] event error: v\n"},
      {SetupError{SetupStage::CaptureClient, "k"}, "mic", kStereoFloat48k,
       format_line + "[wasapi] capture client error: k\n"},
      {SetupError{SetupStage::Start, "s"}, "mic", kStereoFloat48k, format_line + "[wasapi] start error: s\n"},
  };
  for (const auto& c : cases) {
    // A fresh backend and capture for each row keep one row's failure and counters out of the
    // next. The app is shared, which is why the log entries are counted from logged_before.
    auto backend = std::make_shared<fake::FakeAudioBackend>();
    backend->add_endpoint({"mic", "Mic", DataFlow::Capture, c.format, {}, c.failure});
    CaptureState case_capture(backend);
    TestChannel channel(10);
    const std::size_t logged_before = app->count("debug-log");
    CaptureStderr();
    // begin() succeeds even though set-up is bound to fail, because set-up runs on the capture
    // thread. The failure shows only in the printed line and the closed channel.
    ASSERT_TRUE(case_capture.begin(app, logger, c.id, std::nullopt, channel.sink(), nullptr, false).ok());
    EXPECT_TRUE(eventually([&] { return channel.closed(); })) << c.expected;
    ASSERT_TRUE(case_capture.end().ok());
    EXPECT_EQ(GetCapturedStderr(), c.expected);
    // The same lines reach the window's debug log, after their time.
    const auto logged = app->payloads("debug-log");
    std::string unstamped;
    for (std::size_t i = logged_before; i < logged.size(); ++i) {
      // Cuts off the time stamp by its length, 15 characters including the space, as its digits
      // differ from run to run.
      unstamped += std::string(logged[i].as_string()).substr(std::string_view("[00:00:00.000] ").size()) + "\n";
    }
    EXPECT_EQ(unstamped, c.expected);
    // Rows that fail after the stream was opened must have closed it again.
    EXPECT_EQ(backend->activity().streams_open, 0U);
  }
  EXPECT_EQ(app->total(), app->count("debug-log")) << "no level event";
}

TEST_F(AudioCaptureTest, AStartWhileAnEndStillJoinsIsRefusedSoThatEndCanFinish) {
  add("mic", DataFlow::Capture, kStereoFloat48k, PacketScript().hold());
  ASSERT_TRUE(capture.begin(app, logger, "mic", std::nullopt, nullptr, nullptr, false).ok());
  // Once the thread is blocked in the hold, end() cannot finish joining until release_holds(),
  // which keeps the window for the second begin() open.
  ASSERT_TRUE(fake->await([](const fake::AudioActivity& a) { return a.waits_on_hold == 1; }));

  // The thread sits in a wait, so this end is joining it for as long as the hold lasts.
  std::thread ender([this] { (void)capture.end(); });
  // end() clears the flag before it joins, so from here capturing() is false while the old thread
  // still lives. A start that looked only at that flag would go through.
  ASSERT_TRUE(eventually([this] { return !capture.capturing(); }));
  TestChannel refused(10);
  const Status during = capture.begin(app, logger, "mic", std::nullopt, refused.sink(), nullptr, false);
  fake->release_holds();
  // Had the start gone through, the older thread would see the flag set again
  // and run on, and the end above would wait for it until the next end.
  if (during.ok()) (void)capture.end();
  ender.join();

  // Checked after the join on purpose: a failing ASSERT returns from the test, and destroying a
  // std::thread that is still joinable ends the whole program.
  ASSERT_FALSE(during.ok());
  EXPECT_EQ(during.error().text, "Already capturing");
  EXPECT_TRUE(refused.closed());
  EXPECT_EQ(fake->activity().of("mic").starts, 1U);
  EXPECT_TRUE(capture.begin(app, logger, "mic", std::nullopt, nullptr, nullptr, false).ok());
}

TEST_F(AudioCaptureTest, AnEndRacingAStartLeavesEitherARunningCaptureOrNothing) {
  // Waits that time out at once: a thread ends as soon as it sees CAPTURING cleared.
  add("mic", DataFlow::Capture, kStereoFloat48k, PacketScript().timeouts(1).repeat());
  // Each round lets the scheduler order the two calls differently; many rounds make the rare
  // overlaps likely to turn up.
  for (int round = 0; round < 200; ++round) {
    std::thread starter([this] { (void)capture.begin(app, logger, "mic", std::nullopt, nullptr, nullptr, true); });
    std::thread ender([this] { (void)capture.end(); });
    starter.join();
    ender.join();
    // An end that overtook a half-done start would find neither its threads
    // nor its path, and leave both behind with CAPTURING cleared.
    const bool leftovers =
        capture.thread_count() > 0 || capture.recording_path().has_value();
    // If the start comes last, a capture is running with its thread and path; if the end comes
    // last, nothing is left. Threads or a path without the flag would mean that the two calls had
    // mixed.
    ASSERT_TRUE(capture.capturing() || !leftovers) << "round " << round;
    // Clears up for the next round, and succeeds as well when nothing is running.
    auto ended = capture.end();
    ASSERT_TRUE(ended.ok()) << ended.error().text;
  }
}


TEST_F(AudioCaptureTest, ASecondEndWaitsForTheFirstAndTheRecordingGoesToTheFirst) {
  const auto three_then_hold =
      PacketScript().packet(fake::constant_frames(kStereoFloat48k, 4800, 0.25), 3).hold();
  add("mic", DataFlow::Capture, kStereoFloat48k, three_then_hold);
  add("spk", DataFlow::Render, kStereoFloat48k, three_then_hold);
  CaptureStderr();
  ASSERT_TRUE(capture.begin(app, logger, "mic", "spk", nullptr, nullptr, true).ok());
  ASSERT_TRUE(fake->await([](const fake::AudioActivity& a) { return a.waits_on_hold == 2; }));

  // Both threads sit in a wait, so the first end joins them for as long as
  // the hold lasts; the second end arrives meanwhile.
  // While the first end is held joining the threads, neither end returns:
  // the second waits for the first. (Which of the two threads then returns
  // first after the release is the scheduler's choice, not the capture's.)
  std::atomic<int> returned{0};
  // Each ending thread fills its own slot, and the slots are read only after both joins, so they
  // need no lock.
  std::optional<Result<std::optional<fs::path>>> first, second;
  std::thread first_end([&] {
    first.emplace(capture.end());
    ++returned;
  });
  ASSERT_TRUE(eventually([this] { return !capture.capturing(); }));
  std::thread second_end([&] {
    second.emplace(capture.end());
    ++returned;
  });
  // Gives the second end() time to arrive and wait. A slow machine cannot make the next check fail
  // wrongly, since the hold keeps both ends from returning however long the pause is.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(returned.load(), 0) << "an end returned while the threads were still running";
  fake->release_holds();
  first_end.join();
  second_end.join();
  GetCapturedStderr();

  ASSERT_TRUE(first->ok() && second->ok());
  ASSERT_TRUE(first->value().has_value());
  // The recording is handed out once: the end that stopped the capture gets the path, and the one
  // that waited gets success without a path.
  EXPECT_FALSE(second->value().has_value());
  const fs::path path = *first->value();
  std::ifstream in(path, std::ios::binary);
  std::vector<char> header(44);
  in.read(header.data(), 44);
  std::uint32_t data_size = 0;
  // The data size is stored lowest byte first at offset 40 of the WAV header, so the loop goes
  // from the highest byte down. 19,200 is 0x4B00, stored as 00 4B 00 00.
  for (int i = 3; i >= 0; --i) data_size = data_size << 8 | static_cast<std::uint8_t>(header[40 + i]);
  EXPECT_EQ(data_size, 3U * 1600 * 4);
  EXPECT_EQ(fs::file_size(path), 44U + data_size);
}

TEST_F(AudioCaptureTest, AnExceptionInACaptureThreadEndsThatThreadOnly) {
  add("mic", DataFlow::Capture, kStereoFloat48k,
      PacketScript().packet(fake::constant_frames(kStereoFloat48k, 4800, 0.25)).throw_error("boom"));
  add("spk", DataFlow::Render, kStereoFloat48k);
  TestChannel mic(10);
  TestChannel speaker(10);
  CaptureStderr();
  ASSERT_TRUE(capture.begin(app, logger, "mic", "spk", mic.sink(), speaker.sink(), true).ok());
  EXPECT_TRUE(eventually([&] { return mic.closed(); }));
  // The exception must still release the device: the stream is already closed before end() is
  // called.
  EXPECT_EQ(fake->activity().of("mic").streams_closed, 1U);
  fake->push_packet("spk", fake::constant_frames(kStereoFloat48k, 4800, 0.5));
  ASSERT_TRUE(app->await_count("audio-level-speaker", 1));
  EXPECT_FALSE(speaker.closed());
  auto ended = capture.end();
  const std::string err = GetCapturedStderr();

  EXPECT_NE(err.find("[wasapi] capture thread failed: boom\n"), std::string::npos) << err;
  EXPECT_EQ(app->count("audio-level"), 1U);
  ASSERT_TRUE(ended.ok());
  // The recording is finished and handed over although one of its two sources ended early.
  EXPECT_TRUE(ended.value().has_value());
  EXPECT_TRUE(speaker.closed());
}

TEST_F(AudioCaptureTest, AThreadThatCannotBeMadeLeavesNothingCapturing) {
  add("mic", DataFlow::Capture, kStereoFloat48k, PacketScript().timeouts(1).repeat());
  add("spk", DataFlow::Render, kStereoFloat48k, PacketScript().timeouts(1).repeat());
  // Failing launch 1 leaves no thread at all; failing launch 2 leaves the first thread running,
  // which begin() then has to stop and join.
  for (const int failing_launch : {1, 2}) {
    int launches = 0;
    // Stands in for the creation of threads and throws the kind of error std::thread throws when
    // the system has no more to give.
    CaptureState state(fake, [&launches, failing_launch](std::function<void()> body) {
      if (++launches == failing_launch) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      return std::thread(std::move(body));
    });
    TestChannel mic(10);
    TestChannel speaker(10);
    CaptureStderr();
    const Status begun = state.begin(app, logger, "mic", "spk", mic.sink(), speaker.sink(), true);
    GetCapturedStderr();

    ASSERT_FALSE(begun.ok()) << failing_launch;
    // rfind with position 0 can match only at the start, so this tests for the prefix and leaves
    // the system's own wording open.
    EXPECT_EQ(begun.error().text.rfind("cannot start a capture thread: ", 0), 0U) << begun.error().text;
    EXPECT_FALSE(state.capturing());
    EXPECT_EQ(state.thread_count(), 0U);
    EXPECT_FALSE(state.recording_path().has_value());
    // The thread made before the failure has been joined, not left running.
    EXPECT_EQ(fake->activity().streams_open, 0U);
    EXPECT_TRUE(mic.closed());
    EXPECT_TRUE(speaker.closed());
    // The recordings folder has been made by then, but the unfinished file in it must be gone.
    EXPECT_TRUE(fs::is_empty(tmpdir.recordings()));

    // The launch counter has passed failing_launch by now, so this start on the same object gets
    // its thread and shows that the failure left nothing blocking it.
    const Status again = state.begin(app, logger, "mic", std::nullopt, nullptr, nullptr, false);
    EXPECT_TRUE(again.ok()) << again.error().text;
    ASSERT_TRUE(state.end().ok());
  }
}

}  // namespace
}  // namespace vantorell::audio::test

// The stereo session recording: the file and its header, the pairing of the
// two sides, the bound on a side that runs ahead, and end_capture.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <system_error>

#include "audio_test_support.hpp"
#include "core/audio/capture_state.hpp"
#include "core/audio/recorder.hpp"

namespace vantorell::audio::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// An unreadable or absent file gives an empty vector rather than an error, so callers check the
// size, or compare the whole content, before they trust an offset.
Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads four bytes, lowest first. The top byte is widened to unsigned before the shift because a
// byte of 0x80 or more shifted by 24 would not fit a signed int. The caller makes sure that offset
// + 3 is inside the vector.
std::uint32_t u32_at(const Bytes& bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
                                    static_cast<std::uint32_t>(bytes[offset + 3]) << 24);
}

// Reads one sample, low byte first. The cast brings back the sign: the bytes FF FF make 65535,
// which becomes -1.
std::int16_t i16_at(const Bytes& bytes, std::size_t offset) {
  return static_cast<std::int16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

// 1,600 samples counting up from `first`.
AudioChunk ramp_chunk(std::int16_t first) {
  // The chunk is 3,200 bytes, two for each sample with the low byte first. A negative start works
  // because the cast to 16 unsigned bits keeps the bit pattern: a ramp from -1600 runs up to -1.
  // Each sample's value thus tells its position, which lets the tests see a shift of even one
  // sample.
  AudioChunk chunk;
  for (int i = 0; i < 1600; ++i) {
    const auto bits = static_cast<std::uint16_t>(first + i);
    chunk.push_back(static_cast<std::uint8_t>(bits & 0xFF));
    chunk.push_back(static_cast<std::uint8_t>(bits >> 8));
  }
  return chunk;
}

// The 44 bytes that stand before the samples. With no samples the data size at offset 40 is 0 and
// the RIFF size at offset 4 is 36, the header's length less its first 8 bytes. The tests patch
// nothing in here; they compare bytes 8 to 39 with it even for a recording that has samples.
const Bytes kEmptyHeader = {'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                            16, 0, 0, 0, 1, 0, 2, 0, 0x80, 0x3E, 0, 0, 0x00, 0xFA, 0, 0,
                            4, 0, 16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};

using AudioRecorderTest = AudioTest;

#ifndef _WIN32
// symlink_status looks at the entry itself, so a link is not mistaken for the folder it points to.
// The mask drops bits such as sticky, leaving just the nine read, write and execute bits to
// compare.
fs::perms mode_of(const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::all; }
#endif

// Only the user can read a recording or replace anything in its folder.
TEST_F(AudioRecorderTest, ANewRecordingIsAnEmptyPrivateWavInTheUsersOwnFolder) {
  auto created = create_session_wav();
  ASSERT_TRUE(created.ok()) << created.error().text;
  const fs::path path = created.value().path;
  EXPECT_EQ(path.parent_path(), tmpdir.recordings());
  // The whole name must match, so a number added to avoid a taken name would fail here: the fresh
  // folder has to yield the plain form.
  EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex(R"(session-\d{10,}\.wav)")));
  EXPECT_EQ(read_bytes(path), kEmptyHeader);
#ifndef _WIN32
  EXPECT_EQ(mode_of(path.parent_path()), fs::perms::owner_all);
  EXPECT_EQ(mode_of(path), fs::perms::owner_read | fs::perms::owner_write);

  // The fixture has cleared XDG_RUNTIME_DIR, so the first recording went under TMPDIR. Naming a
  // runtime folder for one call shows that it is preferred over TMPDIR.
  const fs::path runtime = tmpdir.path() / "run";
  fs::create_directory(runtime);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  auto in_runtime = create_session_wav();
  ::unsetenv("XDG_RUNTIME_DIR");
  // The variable is cleared before this check, since a failed ASSERT returns from the test at once
  // and would leave it set.
  ASSERT_TRUE(in_runtime.ok()) << in_runtime.error().text;
  EXPECT_EQ(in_runtime.value().path.parent_path(), runtime / "vantorell");
#endif
}

#ifndef _WIN32
// A folder planted at the recordings folder's name (a link, or a folder of
// another user's) is never recorded into; the recording goes to the private
// folder under the user's cache folder instead.
TEST_F(AudioRecorderTest, ARecordingsFolderTakenByAnotherUserIsPassedOver) {
  const fs::path elsewhere = tmpdir.path() / "elsewhere";
  fs::create_directory(elsewhere);
  // The link takes the exact path the recording would use and leads to a folder that is writable,
  // so only a check of the entry itself can turn it down.
  fs::create_directory_symlink(elsewhere, tmpdir.recordings());
  CaptureStderr();
  auto created = create_session_wav();
  const std::string said = GetCapturedStderr();
  ASSERT_TRUE(created.ok()) << created.error().text;
  EXPECT_EQ(created.value().path.parent_path(), tmpdir.kept());
  EXPECT_EQ(mode_of(tmpdir.kept()), fs::perms::owner_all);
  // Nothing was written through the link, not even a file that was later removed from use.
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_NE(said.find("a symbolic link stands where the private folder belongs"), std::string::npos) << said;

  if (::geteuid() != 0) return;  // only root can give a folder away
  // This removes the link and not the folder behind it, which frees the name for a real directory
  // with a foreign owner.
  fs::remove(tmpdir.recordings());
  fs::create_directory(tmpdir.recordings());
  ASSERT_EQ(::chown(tmpdir.recordings().c_str(), 65534, 65534), 0);
  CaptureStderr();
  auto again = create_session_wav();
  GetCapturedStderr();
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_EQ(again.value().path.parent_path(), tmpdir.kept());
  EXPECT_TRUE(fs::is_empty(tmpdir.recordings()));
}

// A recording kept after a failed upload moves whole, across file systems
// too, and stays until the log's retention has passed.
TEST_F(AudioRecorderTest, KeptRecordingsMoveWholeAndAreCleanedUpAfterTheRetention) {
  // The second source, used where /dev/shm exists, is usually a different file system from the
  // temporary folder, where a plain rename cannot move a file. The process id in its name keeps
  // test runs at the same time apart.
  std::vector<fs::path> sources{tmpdir.path() / "src"};
  if (fs::is_directory("/dev/shm")) sources.push_back(fs::path("/dev/shm") / ("vantorell-test-" + std::to_string(::getpid())));
  int n = 0;
  for (const fs::path& source : sources) {
    fs::create_directories(source);
    // Both sources use the same file name, so the second move finds its name taken in the kept
    // folder.
    const fs::path recording = source / "session-1700000000.wav";
    // The first recording is filled with ones and the second with twos, so comparing the content
    // also shows that neither took the other's place.
    const Bytes bytes(100'000, static_cast<std::uint8_t>(++n));
    std::ofstream(recording, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), 100'000);
    auto kept = keep_recording(recording, tmpdir.kept());
    ASSERT_TRUE(kept.ok()) << kept.error().text;
    EXPECT_EQ(kept.value().parent_path(), tmpdir.kept());
    EXPECT_EQ(read_bytes(kept.value()), bytes) << source;
    // The source was made by a plain ofstream with whatever mode the umask gave it; the kept file
    // must still give group and others nothing.
    EXPECT_EQ(mode_of(kept.value()) & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    EXPECT_FALSE(fs::exists(recording));
    fs::remove_all(source);
  }
  // The second took a free name beside the first.
  EXPECT_TRUE(fs::exists(tmpdir.kept() / "session-1700000000.wav"));
  // The numbered name must exist exactly when there was a second source, so the check holds on
  // systems without /dev/shm too.
  EXPECT_EQ(fs::exists(tmpdir.kept() / "session-1700000000-2.wav"), sources.size() == 2);

  // A file that is not named like a recording; it has to survive the cleanup that removes the
  // recordings beside it.
  std::ofstream(tmpdir.kept() / "notes.txt") << "mine";
  // The cleanup takes the current time as an argument, so the test moves the clock forward instead
  // of changing file times. At 144 hours the files stay, and at 169 hours they are gone.
  const auto now = fs::file_time_type::clock::now();
  cleanup_kept_recordings(tmpdir.kept(), now + std::chrono::hours(24 * 6));
  EXPECT_TRUE(fs::exists(tmpdir.kept() / "session-1700000000.wav"));
  cleanup_kept_recordings(tmpdir.kept(), now + std::chrono::hours(24 * 7 + 1));
  EXPECT_FALSE(fs::exists(tmpdir.kept() / "session-1700000000.wav"));
  EXPECT_FALSE(fs::exists(tmpdir.kept() / "session-1700000000-2.wav"));
  EXPECT_TRUE(fs::exists(tmpdir.kept() / "notes.txt"));
}
#endif

TEST_F(AudioRecorderTest, RecordingsOfTheSameSecondNeverReplaceEachOther) {
  // Neither folder exists yet, so the first call also has to create the parent.
  const fs::path folder = tmpdir.path() / "a" / "b";
  auto first = create_session_wav_in(folder, 1700000000);
  ASSERT_TRUE(first.ok());
  const AudioChunk chunk = ramp_chunk(1);
  // The first file gets samples before the others are created. If a later call reopened the same
  // name, its 6,400 bytes of audio would be lost and the size check below would show it.
  first.value().recorder->push_stereo_samples(RecorderSide::Left, chunk);
  first.value().recorder->push_stereo_samples(RecorderSide::Right, chunk);
  auto second = create_session_wav_in(folder, 1700000000);
  auto third = create_session_wav_in(folder, 1700000000);
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(first.value().path.filename(), "session-1700000000.wav");
  EXPECT_EQ(second.value().path.filename(), "session-1700000000-2.wav");
  EXPECT_EQ(third.value().path.filename(), "session-1700000000-3.wav");
  // 1,600 frames of two 2-byte samples make 6,400 bytes. The size is read while the recorder is
  // still open, so written frames must reach the file without waiting for it to close.
  EXPECT_EQ(fs::file_size(first.value().path), 44U + 6400U);
  EXPECT_EQ(fs::file_size(third.value().path), 44U);
}

TEST_F(AudioRecorderTest, SamplesArePairedByPosition) {
  auto created = create_session_wav_in(tmpdir.path(), 1);
  ASSERT_TRUE(created.ok());
  StereoRecorder& recorder = *created.value().recorder;
  const fs::path path = created.value().path;

  recorder.push_stereo_samples(RecorderSide::Left, ramp_chunk(0));
  recorder.push_stereo_samples(RecorderSide::Left, ramp_chunk(5000));
  // Two chunks wait on the left, but no frame can be formed without the right side, so the file
  // still holds just its header.
  EXPECT_EQ(fs::file_size(path), 44U);
  // The right chunk runs from -1600 to -1 and completes the older left chunk. Frame 1599 starts at
  // 44 + 4 * 1599 and holds 1599 on the left and -1 on the right.
  recorder.push_stereo_samples(RecorderSide::Right, ramp_chunk(-1600));

  const Bytes bytes = read_bytes(path);
  ASSERT_EQ(bytes.size(), 44U + 6400U);
  EXPECT_EQ(i16_at(bytes, 44), 0);
  EXPECT_EQ(i16_at(bytes, 46), -1600);
  EXPECT_EQ(i16_at(bytes, 44 + 4 * 1599), 1599);
  EXPECT_EQ(i16_at(bytes, 46 + 4 * 1599), -1);
  EXPECT_EQ(recorder.waiting(RecorderSide::Left), 1600U);
  EXPECT_EQ(recorder.waiting(RecorderSide::Right), 0U);
  // The left chunk that starts at 5000 was still queued, and it becomes the first frame after the
  // 6,400 bytes already written.
  recorder.push_stereo_samples(RecorderSide::Right, ramp_chunk(0));
  EXPECT_EQ(i16_at(read_bytes(path), 44 + 6400), 5000);
}

TEST_F(AudioRecorderTest, ASideMoreThanTwoSecondsAheadIsWrittenAgainstSilence) {
  for (const RecorderSide ahead : {RecorderSide::Left, RecorderSide::Right}) {
    // Each pass uses its own second in the file name, so the two passes write separate files.
    auto created = create_session_wav_in(tmpdir.path(), ahead == RecorderSide::Left ? 10 : 20);
    ASSERT_TRUE(created.ok());
    StereoRecorder& recorder = *created.value().recorder;
    const fs::path path = created.value().path;
    // Twenty chunks are 32,000 samples, exactly the bound. Reaching it writes nothing; only going
    // past it does.
    for (int i = 0; i < 20; ++i) recorder.push_stereo_samples(ahead, ramp_chunk(static_cast<std::int16_t>(i)));
    EXPECT_EQ(fs::file_size(path), 44U);
    // The 21st chunk brings the side to 33,600 samples. The oldest 1,600 are written with zeros
    // opposite, which leaves 32,000 waiting.
    recorder.push_stereo_samples(ahead, ramp_chunk(20));

    // Byte offset of the side within a 4-byte frame: left at 0, right at 2.
    const std::size_t own = ahead == RecorderSide::Left ? 0 : 2;
    const std::size_t other = 2 - own;
    Bytes bytes = read_bytes(path);
    ASSERT_EQ(bytes.size(), 44U + 6400U);
    EXPECT_EQ(i16_at(bytes, 44 + own), 0);
    EXPECT_EQ(i16_at(bytes, 44 + own + 4 * 1599), 1599);
    EXPECT_EQ(i16_at(bytes, 44 + other + 4 * 1599), 0);
    EXPECT_EQ(recorder.waiting(ahead), kMaxWaitingSamples);

    // The other side comes back: it pairs with the oldest waiting samples.
    const RecorderSide late = ahead == RecorderSide::Left ? RecorderSide::Right : RecorderSide::Left;
    // The late side is not set back to the samples already written against silence. Its first
    // sample, -5, joins the oldest one still waiting, which is 1 from the second ramp.
    recorder.push_stereo_samples(late, ramp_chunk(-5));
    bytes = read_bytes(path);
    ASSERT_EQ(bytes.size(), 44U + 12800U);
    EXPECT_EQ(i16_at(bytes, 44 + 6400 + own), 1);  // the second chunk's first sample
    EXPECT_EQ(i16_at(bytes, 44 + 6400 + other), -5);
  }
}

TEST_F(AudioRecorderTest, WhatWaitsWhenTheRecordingEndsIsWrittenAgainstSilence) {
  auto created = create_session_wav_in(tmpdir.path(), 30);
  ASSERT_TRUE(created.ok());
  const fs::path path = created.value().path;
  created.value().recorder->push_stereo_samples(RecorderSide::Right, ramp_chunk(0));
  created.value().recorder->push_stereo_samples(RecorderSide::Right, ramp_chunk(3000));
  // The left ramp fills the first 1,600 frames, and the second right chunk is left without a
  // partner.
  created.value().recorder->push_stereo_samples(RecorderSide::Left, ramp_chunk(-1600));
  // Destroying the recorder writes what still waits, so the file must be read after this and not
  // before.
  created.value().recorder.reset();  // the last share

  const Bytes bytes = read_bytes(path);
  ASSERT_EQ(bytes.size(), 44U + 12800U);
  // The left ramp holds no zero, so a 0 here is silence and not a misplaced sample. The right side
  // goes on from 3000 to 4599 in the last frame, number 3199.
  EXPECT_EQ(i16_at(bytes, 44 + 6400), 0);
  EXPECT_EQ(i16_at(bytes, 46 + 6400), 3000);
  EXPECT_EQ(i16_at(bytes, 44 + 4 * 3199), 0);
  EXPECT_EQ(i16_at(bytes, 46 + 4 * 3199), 4599);
}

// The data size is the file length less 44, held between 0 and the largest 32-bit value. Lengths
// below 44 must not go negative, and 5 GiB must not wrap to a small size.
TEST(AudioWavHeader, SizesSaturateInsteadOfWrapping) {
  struct Case {
    std::uintmax_t length;
    std::uint32_t data;
  };
  const Case cases[] = {{0, 0},
                        {43, 0},
                        {44, 0},
                        {64044, 64000},
                        {44 + 0xFFFFFFFFULL, 0xFFFFFFFF},
                        {5ULL << 30, 0xFFFFFFFF}};
  for (const auto& c : cases) EXPECT_EQ(wav_data_size(c.length), c.data) << c.length;

  // The RIFF size is the data size plus 36. With 0xFFFFFFFF - 36 the sum just fits; at 0xFFFFFFFF
  // it would wrap to 35, so it stays at the maximum.
  const struct {
    std::uint32_t data;
    std::uint32_t riff;
  } headers[] = {{0, 36}, {0xFFFFFFFF - 37, 0xFFFFFFFE}, {0xFFFFFFFF - 36, 0xFFFFFFFF}, {0xFFFFFFFF, 0xFFFFFFFF}};
  for (const auto& h : headers) {
    FilePtr file(std::tmpfile());
    ASSERT_TRUE(file);
    ASSERT_TRUE(write_wav_header(file.get(), h.data).ok());
    // C requires a repositioning between writing and reading on the same stream, and the read has
    // to start at the header.
    std::rewind(file.get());
    Bytes bytes(44);
    ASSERT_EQ(std::fread(bytes.data(), 1, 44, file.get()), 44U);
    EXPECT_EQ(u32_at(bytes, 4), h.riff) << h.data;
    EXPECT_EQ(u32_at(bytes, 40), h.data);
  }
}

TEST_F(AudioRecorderTest, EndCaptureOfARecordingWithoutFramesGivesAnEmptyWav) {
  // This microphone has no packet script, so the capture ends before a single frame has been
  // recorded.
  add("mic", DataFlow::Capture, fake::float_format(48000, 2));
  CaptureStderr();
  ASSERT_TRUE(capture.begin(app, logger, "mic", std::nullopt, nullptr, nullptr, true).ok());
  auto ended = capture.end();
  const std::string err = GetCapturedStderr();
  ASSERT_TRUE(ended.ok()) << ended.error().text;
  ASSERT_TRUE(ended.value().has_value());
  const fs::path path = *ended.value();
  EXPECT_EQ(read_bytes(path), kEmptyHeader);
  EXPECT_NE(err.find("[audio] stereo recording saved: " + path.string() + " (44 bytes)\n"), std::string::npos);
}

TEST_F(AudioRecorderTest, EndCaptureSetsTheSizesFromTheFileLengthOnce) {
  const MixFormat format = fake::float_format(48000, 2);
  // Ten packets of 4,800 frames at 48,000 Hz are one second of sound, which the recording holds as
  // 16,000 frames, or 64,000 bytes.
  add("mic", DataFlow::Capture, format,
      fake::PacketScript().packet(fake::constant_frames(format, 4800, 0.25), 10));
  add("spk", DataFlow::Render, format,
      fake::PacketScript().packet(fake::constant_frames(format, 4800, 0.5), 10));
  CaptureStderr();
  ASSERT_TRUE(capture.begin(app, logger, "mic", "spk", nullptr, nullptr, true).ok());
  // Both sides must have reported ten levels before the end, otherwise the recording could stop
  // short of the full second and the exact sizes below would not hold.
  ASSERT_TRUE(app->await_count("audio-level", 10));
  ASSERT_TRUE(app->await_count("audio-level-speaker", 10));
  auto ended = capture.end();
  const std::string err = GetCapturedStderr();

  ASSERT_TRUE(ended.ok()) << ended.error().text;
  ASSERT_TRUE(ended.value().has_value());
  const fs::path path = *ended.value();
  const Bytes bytes = read_bytes(path);
  ASSERT_EQ(bytes.size(), 64044U);
  EXPECT_EQ(u32_at(bytes, 4), 64036U);
  EXPECT_EQ(u32_at(bytes, 40), 64000U);
  // Apart from the two sizes the header is the one written at creation.
  EXPECT_EQ(Bytes(bytes.begin() + 8, bytes.begin() + 40), Bytes(kEmptyHeader.begin() + 8, kEmptyHeader.begin() + 40));
  // The sides have different levels so that swapped channels would show. 0.25 of 32767 is 8191.75
  // and 0.5 of it is 16383.5; both lose their fraction.
  EXPECT_EQ(i16_at(bytes, 44), 8191);   // microphone left
  EXPECT_EQ(i16_at(bytes, 46), 16383);  // system audio right
  EXPECT_NE(err.find("[audio] stereo recording saved: " + path.string() + " (64044 bytes)\n"), std::string::npos);

  // The first call used up the recording, so a second one succeeds with no path instead of
  // completing the file again.
  auto again = capture.end();
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again.value().has_value());
}

TEST_F(AudioRecorderTest, ARecordingRemovedBeforeTheEndFailsWithTheSystemText) {
  add("mic", DataFlow::Capture, fake::float_format(48000, 2));
  ASSERT_TRUE(capture.begin(app, logger, "mic", std::nullopt, nullptr, nullptr, true).ok());
  const auto path = capture.recording_path();
  ASSERT_TRUE(path.has_value());
  // The file goes away while the capture still runs, so the failure comes from end() when it
  // completes the recording.
  fs::remove(*path);
  auto ended = capture.end();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().text, std::make_error_code(std::errc::no_such_file_or_directory).message());

  // The failed end still let go of the capture: the error is reported once and the next call finds
  // nothing to end.
  auto again = capture.end();
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again.value().has_value());
}

TEST_F(AudioRecorderTest, AMissingTemporaryFolderIsCreatedWithItsParents) {
  // Two levels are absent. The path lies inside the fixture's folder, whose destructor removes it
  // and restores TMPDIR.
  const fs::path missing = tmpdir.path() / "gone" / "tmp";
  ::setenv("TMPDIR", missing.c_str(), 1);
  auto created = create_session_wav();
  ASSERT_TRUE(created.ok()) << created.error().text;
  EXPECT_EQ(created.value().path.parent_path(), ScopedTmpdir::recordings_in(missing));
  EXPECT_EQ(read_bytes(created.value().path), kEmptyHeader);
}

TEST_F(AudioRecorderTest, FailedWritesSkipTheirChunksAndTheRecordingGoesOnInWholeFrames) {
  // Writes of chunk pairs 1 and 2 fail (the second after 100 frames and half
  // a frame reached the file), then the disk has room again.
  const std::string no_space = std::make_error_code(std::errc::no_space_on_device).message();
  // The count is shared through a pointer so that copies of the writer go on with the same number
  // and the const lambda can still raise it. It starts at 0, so the very first write succeeds.
  auto call = std::make_shared<int>(0);
  const FrameWriter flaky = [call, no_space](std::FILE* file, std::span<const std::uint8_t> bytes) -> Status {
    const int n = (*call)++;
    if (n == 1) return make_error(no_space);
    if (n == 2) {
      // 402 bytes reach the file: 100 whole frames and the left sample of the next one.
      if (auto written = write_all(file, bytes.first(4 * 100 + 2)); !written) return written;
      return make_error(no_space);
    }
    return write_all(file, bytes);
  };
  auto created = create_session_wav_in(tmpdir.path(), 9, flaky);
  ASSERT_TRUE(created.ok());
  const fs::path path = created.value().path;
  StereoRecorderPtr recorder = std::move(created.value().recorder);
  CaptureStderr();
  // Left starts at 2000 times the pair number and right one higher, so in every correctly paired
  // frame the right sample is the left plus 1, and the value names the pair it came from.
  for (std::int16_t i = 0; i < 5; ++i) {
    recorder->push_stereo_samples(RecorderSide::Left, ramp_chunk(static_cast<std::int16_t>(i * 2000)));
    recorder->push_stereo_samples(RecorderSide::Right, ramp_chunk(static_cast<std::int16_t>(i * 2000 + 1)));
  }
  // The tally is taken while the recorder exists, because it is destroyed before the file is
  // completed and complete_session_wav needs the counts.
  const RecordingTally tally = recorder->tally();
  recorder.reset();
  auto completed = complete_session_wav(path, tally);
  const std::string err = GetCapturedStderr();
  ASSERT_TRUE(completed.ok()) << completed.error().text;

  // Pair 0 whole, 100 frames of pair 2, pairs 3 and 4 whole: 4,900 frames,
  // each left sample beside its own right sample.
  const Bytes bytes = read_bytes(path);
  ASSERT_EQ(bytes.size(), 44U + 4U * 4900);
  EXPECT_EQ(u32_at(bytes, 40), 4U * 4900);
  EXPECT_EQ(u32_at(bytes, 4), 4U * 4900 + 36);
  using Frame = std::pair<std::int16_t, std::int16_t>;
  const auto frame = [&bytes](std::size_t i) { return Frame{i16_at(bytes, 44 + 4 * i), i16_at(bytes, 46 + 4 * i)}; };
  EXPECT_EQ(frame(1599), Frame(1599, 1600));
  // Pair 1, with left samples from 2000 to 3599, is absent, so pair 2 follows pair 0 directly.
  EXPECT_EQ(frame(1600), Frame(4000, 4001));
  EXPECT_EQ(frame(1699), Frame(4099, 4100));
  // Frame 1700 begins cleanly with pair 3. Had the stray two bytes stayed, each later sample would
  // sit on the wrong side.
  EXPECT_EQ(frame(1700), Frame(6000, 6001));
  EXPECT_EQ(frame(4899), Frame(9599, 9600));

  // One line for the run of two failures, one when writing resumes.
  EXPECT_EQ(err.substr(0, err.find("[audio] stereo recording saved: ")),
            "[audio] recording write failed: " + no_space + "; skipping chunks until a write succeeds\n"
            "[audio] recording writes resumed after 2 failed\n");
  // Lost frames count as made, 8,000 against the 4,900 kept, and the error text outlives the
  // writes that succeeded afterwards.
  EXPECT_EQ(tally.frames_made, 5U * 1600);
  EXPECT_EQ(tally.write_error, no_space);
}

TEST_F(AudioRecorderTest, ARecordingCutShortByAFullDiskHasAHeaderThatMatchesItsFile) {
  // Room for the first chunk pair and half a frame more.
  auto room = std::make_shared<std::size_t>(6400 + 2);
  const FrameWriter filling = [room](std::FILE* file, std::span<const std::uint8_t> bytes) -> Status {
    // The first pair uses 6,400 of the 6,402 bytes. The second gets the last two and fails, and
    // the third finds no room at all.
    const std::size_t fits = std::min(*room, bytes.size());
    if (auto written = write_all(file, bytes.first(fits)); !written) return written;
    *room -= fits;
    if (fits < bytes.size()) return make_error(std::make_error_code(std::errc::no_space_on_device).message());
    return {};
  };
  auto created = create_session_wav_in(tmpdir.path(), 7, filling);
  ASSERT_TRUE(created.ok());
  const fs::path path = created.value().path;
  StereoRecorderPtr recorder = std::move(created.value().recorder);
  CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    recorder->push_stereo_samples(RecorderSide::Left, ramp_chunk(1));
    recorder->push_stereo_samples(RecorderSide::Right, ramp_chunk(2));
  }
  const RecordingTally tally = recorder->tally();
  recorder.reset();
  // The half frame is still there once the recorder is gone; cutting it is left to
  // complete_session_wav.
  EXPECT_EQ(fs::file_size(path), 44U + 6402U);
  auto completed = complete_session_wav(path, tally);
  const std::string err = GetCapturedStderr();

  ASSERT_TRUE(completed.ok()) << completed.error().text;
  const Bytes bytes = read_bytes(path);
  ASSERT_EQ(bytes.size(), 44U + 6400U);  // the part frame is cut
  EXPECT_EQ(u32_at(bytes, 40), 6400U);
  EXPECT_EQ(u32_at(bytes, 4), 6436U);
  EXPECT_EQ(i16_at(bytes, 44 + 4 * 1599), 1600);
  EXPECT_NE(err.find("[audio] recording write failed: "), std::string::npos);
  // 1,600 of the 4,800 frames made are in the file, which gives 0.1 s of 0.3 s.
  EXPECT_NE(err.find("[audio] stereo recording saved: " + path.string() +
                     " (6444 bytes; 0.1 s of 0.3 s kept, the rest lost to failed writes)\n"),
            std::string::npos)
      << err;
}

// The fixture's TearDown calls end() after each test, including those that already ended or never
// began a capture, so this must be a plain success.
TEST_F(AudioRecorderTest, EndCaptureWithNothingRunningSucceedsWithNoPath) {
  auto ended = capture.end();
  ASSERT_TRUE(ended.ok());
  EXPECT_FALSE(ended.value().has_value());
  EXPECT_FALSE(capture.capturing());
}

}  // namespace
}  // namespace vantorell::audio::test

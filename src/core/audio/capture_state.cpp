/*
 * Runs a capture session from start to finished file. begin claims the capturing flag, creates the
 * optional recording and has start_threads launch one or two threads; if a later step fails, the
 * flag is cleared and the file removed. end clears the flag, joins the threads and only then
 * closes and completes the file. Both change the shared members under state_mutex_, while ending_
 * keeps a new begin out during the join, which runs without that lock.
 */
#include "core/audio/capture_state.hpp"

#include <fmt/format.h>

#include <memory>
#include <system_error>
#include <utility>

#include "core/audio/capture.hpp"
#include "core/ipc/contract.hpp"
#include "core/os/os.hpp"

namespace vantorell::audio {
namespace {

std::thread start_system_thread(std::function<void()> body) { return std::thread(std::move(body)); }

void join_all(std::vector<std::thread>& threads) {
  for (auto& thread : threads) {
    // Joining a thread that is not joinable throws, so handles without a thread are skipped.
    if (thread.joinable()) thread.join();
  }
  threads.clear();
}

}  // namespace

CaptureState::CaptureState(std::shared_ptr<Backend> backend) : CaptureState(std::move(backend), start_system_thread) {}

CaptureState::CaptureState(std::shared_ptr<Backend> backend, ThreadLauncher launch)
    : backend_(std::move(backend)), launch_(std::move(launch)) {}

CaptureState::~CaptureState() {
  // An exception leaving a destructor would terminate the program, so it stops here.
  try {
    (void)end();
  } catch (...) {
    // A join that fails leaves nothing better to do here.
  }
}

std::optional<std::filesystem::path> CaptureState::recording_path() const {
  const std::lock_guard lock(state_mutex_);
  return recording_path_;
}

std::size_t CaptureState::thread_count() const {
  const std::lock_guard lock(state_mutex_);
  return capture_threads_.size();
}

std::vector<std::thread> CaptureState::start_threads(const EventSinkPtr& events, const log::LoggerPtr& logger,
                                                     std::optional<std::string> mic_device,
                                                     std::optional<std::string> speaker_device,
                                                     ChunkSinkPtr mic_sink, ChunkSinkPtr speaker_sink,
                                                     const StereoRecorderPtr& recorder) {
  // Both sides write into one recorder, microphone left and system audio right; without a recorder
  // neither thread gets a share.
  const auto share = [&recorder](RecorderSide side) -> std::optional<RecorderShare> {
    if (!recorder) return std::nullopt;
    return RecorderShare{side, recorder};
  };
  // Each start record travels in a shared slot because a std::function must
  // be copyable and the record holds its sink; a launch that fails releases
  // the record, closing the sink's channel.
  const auto launch = [this](CaptureStart start) {
    auto slot = std::make_shared<CaptureStart>(std::move(start));
    // The body moves the record out of the slot, so a launcher must run it no more than once.
    return launch_([slot] { run_capture_thread(std::move(*slot)); });
  };

  const bool with_speaker = speaker_device.has_value() || speaker_sink != nullptr;
  // Both threads' levels reach the page's session meters as one event.
  const auto levels = std::make_shared<LevelPair>(events);
  std::vector<std::thread> threads;
  try {
    // A missing device id travels as an empty string, which Backend::open takes to mean the
    // default endpoint.
    threads.push_back(launch({backend_, events, logger, mic_device.value_or(""),
                              std::string(ipc::event::kAudioLevel), std::move(mic_sink), share(RecorderSide::Left),
                              false, &capturing_, levels, LevelSource::Mic}));
    if (with_speaker) {
      threads.push_back(launch({backend_, events, logger, speaker_device.value_or(""),
                                std::string(ipc::event::kAudioLevelSpeaker), std::move(speaker_sink),
                                share(RecorderSide::Right), true, &capturing_, levels, LevelSource::Speaker}));
    }
  } catch (...) {
    // The flag must fall before the join: a microphone thread already running when the speaker
    // launch fails would otherwise keep capturing, and the join would not return.
    capturing_.store(false);
    join_all(threads);
    throw;
  }
  return threads;
}

Status CaptureState::begin(const EventSinkPtr& events, const log::LoggerPtr& logger,
                           std::optional<std::string> mic_device,
                           std::optional<std::string> speaker_device, ChunkSinkPtr mic_sink,
                           ChunkSinkPtr speaker_sink, bool record) {
  // The sinks are released on every early return, which closes their channels.
  const std::lock_guard lock(state_mutex_);
  if (ending_) return make_error("Already capturing");
  bool expected = false;
  // Tests and sets the flag in one step; when a capture is already running, nothing has been
  // changed yet.
  if (!capturing_.compare_exchange_strong(expected, true)) return make_error("Already capturing");

  SessionWav recording;
  if (record) {
    auto created = create_session_wav(logger);
    if (!created) {
      // No thread has started yet, so clearing the flag is the whole rollback. Left set, it would
      // make later calls answer "Already capturing".
      capturing_.store(false);
      return created.error();
    }
    recording = std::move(created.value());
    log::write_plain(logger.get(), fmt::format("[audio] recording stereo to {}", os::path_to_utf8(recording.path)));
  }

  try {
    capture_threads_ = start_threads(events, logger, std::move(mic_device), std::move(speaker_device),
                                     std::move(mic_sink), std::move(speaker_sink), recording.recorder);
  } catch (const std::exception& error) {
    // Mostly std::system_error from std::thread. start_threads has cleared
    // CAPTURING and joined what it started. The recording is no one's now (no
    // end will hand out its path), so it goes rather than litter the folder.
    if (record) {
      // This share goes before the removal because Windows normally refuses to delete a file that
      // is still open. A failed removal is ignored, so the caller gets the thread error instead.
      recording.recorder.reset();
      std::error_code ignored;
      std::filesystem::remove(recording.path, ignored);
    }
    return make_error(fmt::format("cannot start a capture thread: {}", error.what()));
  }
  // Published only once the threads have started, so a failed begin leaves no path for end to
  // complete.
  if (record) {
    recording_path_ = std::move(recording.path);
    recorder_ = std::move(recording.recorder);
    recording_logger_ = logger;
  }
  return {};
}

Result<std::optional<std::filesystem::path>> CaptureState::end() {
  const std::lock_guard serial(end_mutex_);
  std::vector<std::thread> threads;
  {
    const std::lock_guard lock(state_mutex_);
    ending_ = true;
    capturing_.store(false);
    // Moves the handles to a local vector, so they can be joined after the lock is released.
    threads.swap(capture_threads_);
  }
  join_all(threads);

  std::optional<std::filesystem::path> path;
  StereoRecorderPtr recorder;
  log::LoggerPtr logger;
  {
    // The recording is taken in a second step, so recording_path() still answers during the join.
    // Clearing ending_ under the same lock lets a new begin in only when these members are empty;
    // the old file is then finished from locals.
    const std::lock_guard lock(state_mutex_);
    path.swap(recording_path_);
    recorder.swap(recorder_);
    logger.swap(recording_logger_);
    ending_ = false;
  }
  // Nothing was recorded: a success with no path, distinct from the error returned when completing
  // the file fails.
  if (!path) return std::optional<std::filesystem::path>{};
  // The order matters: close yields the tally that completion needs, and this share is released
  // before the file is completed.
  const RecordingTally tally = recorder ? recorder->close() : RecordingTally{};
  recorder.reset();
  auto completed = complete_session_wav(*path, tally, logger.get());
  if (!completed) return completed.error();
  return std::optional<std::filesystem::path>(std::move(completed.value()));
}

}  // namespace vantorell::audio

#pragma once
// The capture's state as one object: the CAPTURING flag, the handles of the
// capture threads and the path of the session recording, changed only by
// begin and end, which are ordered against each other here.
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/audio/audio.hpp"
#include "core/audio/endpoints.hpp"
#include "core/audio/recorder.hpp"
#include "core/result.hpp"

namespace vantorell::audio {

class CaptureState {
 public:
  // Starts a thread running `body`; throws std::system_error when the
  // system cannot make one (as std::thread does).
  using ThreadLauncher = std::function<std::thread(std::function<void()> body)>;

  // Captures from `backend`'s endpoints, on system threads or on the
  // threads that `launch` makes.
  explicit CaptureState(std::shared_ptr<Backend> backend);
  CaptureState(std::shared_ptr<Backend> backend, ThreadLauncher launch);
  // Ends a capture still running, so no thread outlives its state.
  ~CaptureState();
  CaptureState(const CaptureState&) = delete;
  CaptureState& operator=(const CaptureState&) = delete;

  // begin_capture: starts the microphone thread and, when an id or a sink is
  // given for it, the system-audio thread; with `record`, the stereo session
  // recording. "Already capturing" while a capture runs or an end is still
  // joining its threads (a start then would set CAPTURING again before the
  // older threads saw it cleared, and the end would wait for them for good).
  // A thread that cannot be made ends the threads already made and fails;
  // nothing stays marked as capturing.
  Status begin(const EventSinkPtr& events, const log::LoggerPtr& logger, std::optional<std::string> mic_device,
               std::optional<std::string> speaker_device, ChunkSinkPtr mic_sink,
               ChunkSinkPtr speaker_sink, bool record);

  // end_capture: stops and joins the capture threads and completes the
  // recording; its path, if one was made. Ends run one at a time: an end that
  // comes while another runs waits for it and, unless a capture was begun in
  // between, finds nothing to end (no path), so the recording is complete
  // when its path reaches the first end's caller.
  Result<std::optional<std::filesystem::path>> end();

  bool capturing() const { return capturing_.load(); }
  // The recording of the running capture, if it records.
  std::optional<std::filesystem::path> recording_path() const;
  // Capture threads not yet joined.
  std::size_t thread_count() const;

 private:
  std::vector<std::thread> start_threads(const EventSinkPtr& events, const log::LoggerPtr& logger,
                                         std::optional<std::string> mic_device,
                                         std::optional<std::string> speaker_device,
                                         ChunkSinkPtr mic_sink, ChunkSinkPtr speaker_sink,
                                         const StereoRecorderPtr& recorder);

  std::shared_ptr<Backend> backend_;
  ThreadLauncher launch_;
  // CAPTURING: true from a successful begin until an end; every capture
  // thread runs while it is set.
  std::atomic<bool> capturing_{false};

  // Held by an end for its whole run, so ends queue up behind one another.
  // Taken before, never after, state_mutex_.
  std::mutex end_mutex_;
  // Guards the members below. A begin holds it for its whole run, so an end
  // never takes the threads and the path of a start that is half done; an
  // end holds it only to take them, never while joining.
  mutable std::mutex state_mutex_;
  bool ending_ = false;                      // an end is joining the threads
  std::vector<std::thread> capture_threads_;  // CAPTURE_THREADS
  std::optional<std::filesystem::path> recording_path_;  // RECORDING_PATH
  // A share of the recording, so the end can tell how it went; released
  // once the threads are joined, which closes the file.
  StereoRecorderPtr recorder_;
  // Where the recording's closing line goes.
  log::LoggerPtr recording_logger_;
};

}  // namespace vantorell::audio

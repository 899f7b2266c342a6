#pragma once
// The running session as one object: its capture (the capture threads and
// the stereo recording) and, for coaching, its relay connection with the
// speech sink. start_capture and start_coaching begin it; stop_capture and
// stop_coaching end it.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "core/audio/audio.hpp"
#include "core/audio/capture_state.hpp"
#include "core/base/event_sink.hpp"
#include "core/log/log.hpp"
#include "core/relay/session.hpp"
#include "core/result.hpp"
#include "core/session/made_recordings.hpp"

namespace vantorell::session {

struct CaptureRequest {
  std::optional<std::string> mic_device;
  std::optional<std::string> speaker_device;
  audio::ChunkSinkPtr mic_sink;
  audio::ChunkSinkPtr speaker_sink;
  bool record = false;
};

class Session {
 public:
  Session() = default;
  explicit Session(audio::CaptureState::ThreadLauncher launch) : capture_(std::move(launch)) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts the capture; "Already capturing" while one runs or is being ended
  // (see audio::CaptureState::begin).
  Status begin_capture(const EventSinkPtr& events, const log::LoggerPtr& logger, CaptureRequest request);

  // Ends the capture; the recording's path, if one was made. The recording
  // is noted among the ones this program made (see recordings()).
  Result<std::optional<std::filesystem::path>> end_capture();

  // Ends the capture begun for a start that then failed, and deletes the
  // recording that this end hands back: no one was told of it, so nothing
  // else would ever delete it. A capture already ended elsewhere (a stop
  // that answered its recording) is left alone.
  void discard_capture();

  // Keeps the coaching connection of the capture just begun. One still held
  // (its stop failed to end the capture) is stopped and dropped in its place.
  void hold_coaching(relay::CoachSession coaching);

  // Stops the coaching connection, if one is held: the stop flag first, then
  // the speech, at once.
  void stop_coaching();

  const audio::CaptureState& capture() const { return capture_; }

  // The recordings handed out by end_capture, the only files an upload
  // sends and deletes.
  MadeRecordings& recordings() { return recordings_; }

 private:
  audio::CaptureState capture_;
  // Only hold_coaching stores into it and only stop_coaching takes out of it.
  std::mutex coaching_mutex_;
  std::optional<relay::CoachSession> coaching_;
  MadeRecordings recordings_;
};

// A recording's path as the page is given it: each ill-formed UTF-8
// sequence becomes one U+FFFD.
std::string page_path_text(const std::filesystem::path& path);

// The program's one session, which the session commands share.
Session& active_session();

}  // namespace vantorell::session

#pragma once
// The running session as one object: its capture (the capture threads and
// the stereo recording) and, for coaching, its relay connection with the
// speech sink. A device test begins and ends the capture alone; a coaching
// session starts (capture, connection, hold) and stops (capture end,
// connection end) as whole operations, ordered against each other here, so
// that a stop at any moment of a start leaves nothing held, no capture
// running and no recording behind that no one was told of.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/audio/audio.hpp"
#include "core/audio/capture_state.hpp"
#include "core/audio/endpoints.hpp"
#include "core/base/event_sink.hpp"
#include "core/log/log.hpp"
#include "core/relay/coach_session.hpp"
#include "core/relay/connect.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/session/made_recordings.hpp"

namespace vantorell::session {

struct CaptureRequest {
  std::optional<std::string> mic_device;
  std::optional<std::string> speaker_device;
  audio::ChunkSinkPtr mic_sink;
  audio::ChunkSinkPtr speaker_sink;
  bool record = false;
};

// Everything a coaching start needs from the page.
struct CoachingRequest {
  std::optional<std::string> mic_device;
  std::optional<std::string> speaker_device;
  std::string server_url;
  std::optional<std::string> context;
  std::optional<std::string> mode;
  std::optional<std::string> interview_type;
  bool include_resume = false;
};

// Exactly "practice"; any other mode, or none, is coaching.
bool is_practice(const std::optional<std::string>& mode);

// The points of a coaching start, in order; a test may act at each.
enum class StartPoint {
  BeforeCapture,  // the start is under way, no capture yet
  CaptureBegun,   // the capture runs, the connection is not yet asked for
  Connected,      // the connection is ready, not yet held
};

using Recording = std::optional<std::filesystem::path>;

class Session {
 public:
  Session(std::shared_ptr<audio::Backend> backend, Pools& pools);
  Session(std::shared_ptr<audio::Backend> backend, Pools& pools, audio::CaptureState::ThreadLauncher launch);
  // Ends what still runs (see stop()).
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A capture of its own (the device test): "Already capturing" while one
  // runs or is being ended (see audio::CaptureState::begin).
  Status begin_capture(const EventSinkPtr& events, const log::LoggerPtr& logger, CaptureRequest request);

  // Ends whatever capture runs, a coaching session's included; the
  // recording's path, if one was made. A coaching start whose capture this
  // ends does not hold its connection.
  Result<Recording> end_capture();

  // One coaching start's place in the order of starts and stops: its
  // number, and how many stops had been asked for before it.
  struct Ticket {
    std::uint64_t number = 0;
    std::uint64_t stops_seen = 0;
  };
  // The places of a start and of a stop, taken in the order the page's
  // calls arrive (on the dispatching thread), before their work runs on
  // the pools in whatever order: a stop asked for after a start overtakes
  // that start wherever it is, and never one asked for after the stop.
  Ticket reserve_start();
  void reserve_stop();

  // start_coaching: begins the capture (recorded outside practice mode),
  // connects to the coaching service and holds the connection. A relay
  // failure ends the capture and deletes its recording, which no one was
  // told of. A stop that overtakes the start wins: the start then ends
  // what it had begun and answers as if it had been held and stopped.
  boost::asio::awaitable<Status> start_coaching(Ticket ticket, EventSinkPtr events, log::LoggerPtr logger,
                                                CoachingRequest request);

  // stop_coaching (after reserve_stop): ends the capture (completing its
  // recording) and the coaching connection. The recording's path, if one
  // was made. When the end fails, the error; a connection held stays held
  // then, as it does after the capture alone was ended.
  boost::asio::awaitable<Result<Recording>> stop_coaching();

  // The program's exit: ends the capture, the connection and any start
  // under way. Its recording stays complete on disk.
  void stop();

  bool holds_coaching() const;
  const audio::CaptureState& capture() const { return capture_; }

  // The recordings handed out by end_capture and stop_coaching (noted
  // under page_path_text), the only files an upload sends and deletes.
  MadeRecordings& recordings() { return recordings_; }

  // Called at each point of every coaching start; for tests.
  void on_start_point(std::function<void(StartPoint)> observer) { observer_ = std::move(observer); }
  // The relay's time limits for the starts to come; for tests.
  void set_relay_timings(relay::RelayTimings timings) { timings_ = timings; }

 private:
  // Begins the capture for `ticket`; nothing when a stop has overtaken it.
  std::optional<Status> begin_for(const Ticket& ticket, const EventSinkPtr& events, const log::LoggerPtr& logger,
                                  CaptureRequest request);
  // Holds `coaching` for `ticket`, or stops it when a stop overtook the start.
  void hold_for(const Ticket& ticket, relay::CoachSession coaching);
  // After a failed connection: ends the capture of `ticket` and deletes its
  // recording, unless a stop took both first.
  void discard_for(const Ticket& ticket);
  // Ends the capture and drops the held connection; under life_mutex_.
  Result<Recording> end_all_locked();
  // Notes a recording that an end hands out.
  Result<Recording> noted(Result<Recording> ended);
  void reach(StartPoint point) const;

  std::shared_ptr<audio::Backend> backend_;
  Pools& pools_;
  audio::CaptureState capture_;

  // Orders the session's operations: taken for the whole of a capture's
  // begin or end (on the blocking pool, never on a worker while it
  // awaits), and for a hold. Taken before a CoachSession's own slot lock.
  mutable std::mutex life_mutex_;
  std::uint64_t last_start_ = 0;
  std::uint64_t stops_ = 0;
  // The start whose capture runs; 0: none (or a device test's capture).
  std::uint64_t current_start_ = 0;
  std::optional<relay::CoachSession> coaching_;

  std::function<void(StartPoint)> observer_;
  relay::RelayTimings timings_;
  MadeRecordings recordings_;
};

// A recording's path as the page is given it: each ill-formed UTF-8
// sequence becomes one U+FFFD.
std::string page_path_text(const std::filesystem::path& path);

}  // namespace vantorell::session

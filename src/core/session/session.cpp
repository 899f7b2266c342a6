#include "core/session/session.hpp"

#include <system_error>
#include <utility>

#include "core/base/text.hpp"
#include "core/os/os.hpp"
#include "core/relay/tasks.hpp"

namespace vantorell::session {

bool is_practice(const std::optional<std::string>& mode) { return mode && *mode == "practice"; }

std::string page_path_text(const std::filesystem::path& path) { return utf8_lossy(os::path_to_utf8(path)); }

namespace {

// Stops a coaching connection taken out of its slot: the stop flag first,
// then the speech, at once; dropping it runs the stop once more, to no effect.
void stop_and_drop(std::optional<relay::CoachSession>& coaching) {
  if (!coaching) return;
  coaching->stop();
  coaching.reset();
}

void delete_recording(const Recording& recording) {
  if (!recording) return;
  std::error_code ignored;
  std::filesystem::remove(*recording, ignored);
}

}  // namespace

Session::Session(std::shared_ptr<audio::Backend> backend, Pools& pools)
    : backend_(backend), pools_(pools), capture_(std::move(backend)) {}

Session::Session(std::shared_ptr<audio::Backend> backend, Pools& pools, audio::CaptureState::ThreadLauncher launch)
    : backend_(backend), pools_(pools), capture_(std::move(backend), std::move(launch)) {}

Session::~Session() { stop(); }

Status Session::begin_capture(const EventSinkPtr& events, const log::LoggerPtr& logger, CaptureRequest request) {
  const std::lock_guard lock(life_mutex_);
  return capture_.begin(events, logger, std::move(request.mic_device), std::move(request.speaker_device),
                        std::move(request.mic_sink), std::move(request.speaker_sink), request.record);
}

Result<Recording> Session::end_capture() {
  const std::lock_guard lock(life_mutex_);
  current_start_ = 0;
  return noted(capture_.end());
}

Result<Recording> Session::noted(Result<Recording> ended) {
  if (ended && ended.value()) recordings_.add(page_path_text(*ended.value()), *ended.value());
  return ended;
}

bool Session::holds_coaching() const {
  const std::lock_guard lock(life_mutex_);
  return coaching_.has_value();
}

void Session::reach(StartPoint point) const {
  if (observer_) observer_(point);
}

Session::Ticket Session::reserve_start() {
  const std::lock_guard lock(life_mutex_);
  return {++last_start_, stops_};
}

void Session::reserve_stop() {
  const std::lock_guard lock(life_mutex_);
  ++stops_;
}

std::optional<Status> Session::begin_for(const Ticket& ticket, const EventSinkPtr& events,
                                         const log::LoggerPtr& logger, CaptureRequest request) {
  const std::lock_guard lock(life_mutex_);
  if (stops_ != ticket.stops_seen) return std::nullopt;
  Status begun = capture_.begin(events, logger, std::move(request.mic_device), std::move(request.speaker_device),
                                std::move(request.mic_sink), std::move(request.speaker_sink), request.record);
  if (begun) current_start_ = ticket.number;
  return begun;
}

void Session::hold_for(const Ticket& ticket, relay::CoachSession coaching) {
  std::optional<relay::CoachSession> dropped;
  const std::lock_guard lock(life_mutex_);
  if (stops_ != ticket.stops_seen || current_start_ != ticket.number) {
    // A stop overtook it, or its capture was ended while it connected: a
    // connection without audio is not kept.
    dropped.emplace(std::move(coaching));
  } else {
    // One still held (its stop failed to end the capture, or its capture
    // was ended alone) is stopped and dropped in its place.
    dropped = std::exchange(coaching_, std::move(coaching));
  }
  stop_and_drop(dropped);
}

void Session::discard_for(const Ticket& ticket) {
  const std::lock_guard lock(life_mutex_);
  // A stop asked for since ends the capture and answers its recording; a
  // capture ended elsewhere is not this start's to end any more.
  if (stops_ != ticket.stops_seen || current_start_ != ticket.number) return;
  current_start_ = 0;
  auto ended = capture_.end();
  if (ended) delete_recording(ended.value());
}

boost::asio::awaitable<Status> Session::start_coaching(Ticket ticket, EventSinkPtr events, log::LoggerPtr logger,
                                                       CoachingRequest request) {
  const bool practice = is_practice(request.mode);
  const auto executor = pools_.workers().get_executor();
  // Named variables, not a structured binding: clang 14 (the fuzz build)
  // cannot capture a binding in a lambda.
  auto mic_channel = relay::make_chunk_channel(executor);
  audio::ChunkSinkPtr mic_sink = std::move(mic_channel.first);
  relay::ChunkReceiver mic_chunks = std::move(mic_channel.second);
  audio::ChunkSinkPtr speaker_sink;
  std::optional<relay::ChunkReceiver> speaker_chunks;
  if (!practice) {
    auto speaker_channel = relay::make_chunk_channel(executor);
    speaker_sink = std::move(speaker_channel.first);
    speaker_chunks.emplace(std::move(speaker_channel.second));
  }

  reach(StartPoint::BeforeCapture);
  // The begin may wait for a capture that is being ended.
  auto begun = co_await run_blocking(pools_.blocking(), [&] {
    return begin_for(ticket, events, logger,
                     {request.mic_device, practice ? std::nullopt : request.speaker_device, std::move(mic_sink),
                      std::move(speaker_sink), !practice});
  });
  // Overtaken by a stop before its capture: nothing was begun, nothing to end.
  if (!begun) co_return Status{};
  if (!*begun) co_return begun->error();
  reach(StartPoint::CaptureBegun);

  relay::RelayRequest relay_request{
      std::move(request.server_url),
      relay::StartOptions{std::move(request.context), std::move(request.mode), std::move(request.interview_type),
                          request.include_resume},
      std::move(mic_chunks), std::move(speaker_chunks), backend_};
  auto connected = co_await relay::connect_relay(executor, events, logger, std::move(relay_request), timings_);
  if (!connected) {
    co_await run_blocking(pools_.blocking(), [&] { discard_for(ticket); });
    co_return connected.error();
  }
  reach(StartPoint::Connected);
  co_await run_blocking(pools_.blocking(), [&] { hold_for(ticket, std::move(connected.value())); });
  co_return Status{};
}

Result<Recording> Session::end_all_locked() {
  current_start_ = 0;
  auto ended = noted(capture_.end());
  if (!ended) return ended.error();
  std::optional<relay::CoachSession> taken = std::exchange(coaching_, std::nullopt);
  stop_and_drop(taken);
  return ended;
}

boost::asio::awaitable<Result<Recording>> Session::stop_coaching() {
  co_return co_await run_blocking(pools_.blocking(), [this] {
    const std::lock_guard lock(life_mutex_);
    return end_all_locked();
  });
}

void Session::stop() {
  const std::lock_guard lock(life_mutex_);
  ++stops_;
  if (!end_all_locked()) {
    // The capture has ended all the same; the connection goes with it.
    std::optional<relay::CoachSession> taken = std::exchange(coaching_, std::nullopt);
    stop_and_drop(taken);
  }
}

}  // namespace vantorell::session

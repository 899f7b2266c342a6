#include "core/session/session.hpp"

#include "core/upload/decode.hpp"

#include <system_error>
#include <utility>

namespace vantorell::session {

Status Session::begin_capture(const EventSinkPtr& events, const log::LoggerPtr& logger, CaptureRequest request) {
  return capture_.begin(events, logger, std::move(request.mic_device), std::move(request.speaker_device),
                        std::move(request.mic_sink), std::move(request.speaker_sink), request.record);
}

Result<std::optional<std::filesystem::path>> Session::end_capture() {
  auto ended = capture_.end();
  if (ended && ended.value()) recordings_.add(page_path_text(*ended.value()), *ended.value());
  return ended;
}

std::string page_path_text(const std::filesystem::path& path) { return upload::utf8_lossy(path.string()); }

void Session::discard_capture() {
  auto ended = capture_.end();
  if (!ended || !ended.value()) return;
  std::error_code ignored;
  std::filesystem::remove(*ended.value(), ignored);
}

void Session::hold_coaching(relay::CoachSession coaching) {
  const std::lock_guard lock(coaching_mutex_);
  coaching_.reset();
  coaching_.emplace(std::move(coaching));
}

void Session::stop_coaching() {
  const std::lock_guard lock(coaching_mutex_);
  std::optional<relay::CoachSession> taken = std::move(coaching_);
  coaching_.reset();
  if (taken) {
    taken->stop();
    taken.reset();  // runs the stop once more, to no effect
  }
}

Session& active_session() {
  // Destroyed at exit after the commands are gone: ends a capture still
  // running, so no capture thread outlives its state.
  static Session session;
  return session;
}

}  // namespace vantorell::session

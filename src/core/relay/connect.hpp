#pragma once
// Opening a coaching session: connect, send the start message, wait for
// "ready", then start the session's tasks and its speech player.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "core/base/event_sink.hpp"
#include "core/log/log.hpp"
#include "core/relay/protocol.hpp"
#include "core/relay/coach_session.hpp"
#include "core/relay/tasks.hpp"
#include "core/result.hpp"

namespace vantorell::relay {

// The whole set-up (connection, handshakes and the wait for "ready") must
// finish within this, so that a service that accepts and then stays silent
// cannot hold the command, and the capture it started, for ever.
inline constexpr std::chrono::seconds kSetupTimeout{15};

struct RelayTimings {
  std::chrono::steady_clock::duration setup_timeout = kSetupTimeout;
  std::chrono::steady_clock::duration silence_limit = kSilenceLimit;
  std::chrono::milliseconds max_queued_speech = kMaxQueuedSpeech;
};

struct RelayRequest {
  std::string url;
  StartOptions start;
  ChunkReceiver mic_chunks;
  std::optional<ChunkReceiver> speaker_chunks;  // none in practice mode
  // Where the service's speech is played; none: nowhere ("[tts] failed to
  // open audio output").
  std::shared_ptr<audio::Backend> speech_output = nullptr;
};

// The session's tasks run on `executor` (its socket on a strand made from
// it); the caller may await this from any executor.
net::awaitable<Result<CoachSession>> connect_relay(net::any_io_executor executor, EventSinkPtr events,
                                                   log::LoggerPtr logger, RelayRequest request, RelayTimings timings = {});

}  // namespace vantorell::relay

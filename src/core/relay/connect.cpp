#include "core/relay/connect.hpp"

// GCC 12 wrongly reports Asio's coroutine frames, which have their own
// operator new and delete, as freed by a mismatched function.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "core/log/log.hpp"
#include "core/ipc/contract.hpp"

namespace vantorell::relay {

namespace json = boost::json;

namespace {

using SocketResult = Result<std::shared_ptr<RelaySocket>>;

std::size_t code_points(const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U; }));
}

// Reads until "ready"; everything else that arrives meanwhile is dropped.
net::awaitable<SocketResult> wait_for_ready(std::shared_ptr<RelaySocket> socket, EventSink& events,
                                             log::Logger& logger) {
  while (true) {
    ReadResult result = co_await socket->read();
    switch (result.kind) {
      case ReadResult::Kind::ReadError: co_return make_error(describe_error(result.error));
      case ReadResult::Kind::End: co_return make_error("server closed before ready");
      case ReadResult::Kind::Close:   // the next read reports the end
      case ReadResult::Kind::Binary: continue;
      case ReadResult::Kind::Text: break;
    }
    auto message = parse_server_msg(result.payload);
    if (!message) continue;
    if (const auto* error = std::get_if<ServerMsg::Error>(&message->value)) {
      logger.write(fmt::format("[relay] server error: {}", log::bounded_peer_text(error->message)));
      co_return make_error(error->message);
    }
    if (const auto* ready = std::get_if<ServerMsg::Ready>(&message->value)) {
      if (ready->tracking_id) events.emit(ipc::event::kTrackingId, json::string(*ready->tracking_id));
      logger.write("[relay] server ready");
      co_return socket;
    }
  }
}

// Runs on the session's strand, where the socket lives. Wrapped in an
// optional only because a spawned coroutine's result must have a default.
net::awaitable<std::optional<SocketResult>> open_session_socket(net::any_io_executor strand,
                                                                EventSinkPtr events, log::LoggerPtr logger,
                                                                std::string url,
                                                                StartOptions start,
                                                                std::chrono::steady_clock::time_point deadline) {
  auto opened = co_await open_socket(strand, std::move(url), deadline);
  if (!opened) co_return opened.error();
  auto socket = std::move(opened.value());
  logger->write("[relay] connected");
  if (start.context && !start.context->empty()) {
    logger->write(fmt::format("[relay] sending context ({} chars)", code_points(*start.context)));
  }
  if (auto error = co_await socket->send_text(build_start_message(start))) co_return make_error(describe_error(error));
  auto ready = co_await wait_for_ready(socket, *events, *logger);
  if (ready) socket->end_setup();
  co_return ready;
}

}  // namespace

net::awaitable<Result<CoachSession>> connect_relay(net::any_io_executor executor, EventSinkPtr events,
                                                   log::LoggerPtr logger, RelayRequest request,
                                                   RelayTimings timings) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  logger->write(fmt::format("[relay] connecting to {}", url_without_query(request.url)));

  auto strand = net::make_strand(executor);
  const auto deadline = std::chrono::steady_clock::now() + timings.setup_timeout;
  auto opened = co_await net::co_spawn(
      strand, open_session_socket(strand, events, logger, std::move(request.url), std::move(request.start), deadline),
      net::use_awaitable);
  // On failure the request's chunk receivers go with this frame, which
  // closes the channels to the capture threads.
  if (!opened->ok()) co_return opened->error();
  auto socket = std::move(opened->value());

  // The queue closes once every forwarder has let go of its sending end.
  auto [frames_out, frames_in] = make_channel<Frame>(executor, kFrameQueueCapacity);
  net::co_spawn(executor, forward_mic_audio(std::move(request.mic_chunks), frames_out), net::detached);
  if (request.speaker_chunks) {
    net::co_spawn(executor, forward_speaker_audio(std::move(*request.speaker_chunks), frames_out), net::detached);
  }
  frames_out.reset();
  net::co_spawn(strand, relay_writer_task(socket, std::move(frames_in), stop), net::detached);

  // The player starts before the reader, so speech always has a consumer.
  auto slot = std::make_shared<TtsSinkSlot>();
  auto [speech_out, speech_in] = make_speech_channel();
  start_tts_player(std::move(request.speech_output), std::move(speech_in), slot, logger, timings.max_queued_speech);
  net::co_spawn(strand, relay_reader_task(socket, events, logger, std::move(speech_out), stop, timings.silence_limit),
                net::detached);

  events->emit(ipc::event::kGeminiStatus, json::string("connected"));
  co_return CoachSession(std::move(stop), std::move(slot));
}

}  // namespace vantorell::relay

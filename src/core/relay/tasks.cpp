#include "core/relay/tasks.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include <optional>
#include <variant>

#include "core/log/log.hpp"
#include "core/ipc/contract.hpp"
#include "core/relay/protocol.hpp"

namespace vantorell::relay {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

class ChannelChunkSink final : public audio::ChunkSink {
 public:
  explicit ChannelChunkSink(Sender<audio::AudioChunk> sender) : sender_(std::move(sender)) {}
  bool try_send(audio::AudioChunk chunk) override { return sender_->try_send(std::move(chunk)); }

 private:
  Sender<audio::AudioChunk> sender_;
};

net::awaitable<void> forward_audio(ChunkReceiver chunks, FrameSender frames, std::uint8_t tag) {
  while (auto chunk = co_await chunks->async_receive(net::use_awaitable)) {
    Frame frame;
    frame.reserve(chunk->size() + 1);
    frame.push_back(tag);
    frame.insert(frame.end(), chunk->begin(), chunk->end());
    chunk.reset();
    if (!co_await frames->async_send(std::move(frame), net::use_awaitable)) break;
  }
}

// Log line and event of one message that arrived after "ready".
void announce(EventSink& events, log::Logger& logger, const ServerMsg& message) {
  std::visit(
      [&events, &logger](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, ServerMsg::Transcript>) {
          if (!m.is_final) return;
          logger.write(fmt::format("[coach] {}: {}", log::bounded_peer_text(m.speaker), log::bounded_peer_text(m.text)));
          events.emit(ipc::event::kTranscriptFinal, json::array{json::string(m.speaker), json::string(m.text)});
        } else if constexpr (std::is_same_v<T, ServerMsg::TipDelta>) {
          events.emit(ipc::event::kSuggestionDelta, json::string(m.text));
        } else if constexpr (std::is_same_v<T, ServerMsg::TipDone>) {
          logger.write(fmt::format("[coach] tip: {}", log::bounded_peer_text(m.text)));
          events.emit(ipc::event::kSuggestionDone, json::string(m.text));
        } else if constexpr (std::is_same_v<T, ServerMsg::Interviewer>) {
          logger.write(fmt::format("[practice] interviewer: {}", log::bounded_peer_text(m.text)));
          events.emit(ipc::event::kInterviewerText, json::string(m.text));
        } else if constexpr (std::is_same_v<T, ServerMsg::Turn>) {
          events.emit(ipc::event::kTurnSignal, json::string(m.speaker));
        } else if constexpr (std::is_same_v<T, ServerMsg::TtsStart>) {
          events.emit(ipc::event::kTtsStart, nullptr);
        } else if constexpr (std::is_same_v<T, ServerMsg::Error>) {
          logger.write(fmt::format("[coach] server error: {}", log::bounded_peer_text(m.message)));
          events.emit(ipc::event::kServerError, json::string(m.message));
        }
        // A further "ready" is ignored.
      },
      message.value);
}

// Completes once `silence` has passed since the last sign of life. Pings
// and pongs count as signs of life too, although the WebSocket client
// answers them inside the read without completing it.
net::awaitable<void> silence_after(std::shared_ptr<const Clock::time_point> last_heard, Clock::duration silence) {
  net::steady_timer timer(co_await net::this_coro::executor);
  while (true) {
    timer.expires_at(*last_heard + silence);
    auto [cancelled] = co_await timer.async_wait(net::as_tuple(net::use_awaitable));
    if (cancelled) co_return;
    if (Clock::now() >= *last_heard + silence) co_return;
  }
}

// The reader's results pass through this one-place channel from a pump
// that does the socket's reading. The silence rule then interrupts only the
// wait on the channel, never a read: interrupting a WebSocket read would
// end the whole connection, and the writer is meant to go on after a
// silence until its own sends fail.
using ReadResults = net::experimental::concurrent_channel<void(boost::system::error_code, ReadResult)>;

net::awaitable<void> read_pump(std::shared_ptr<RelaySocket> socket, std::shared_ptr<ReadResults> results) {
  while (true) {
    ReadResult result = co_await socket->read();
    const bool last = result.kind == ReadResult::Kind::End;
    auto [gone] = co_await results->async_send({}, std::move(result), net::as_tuple(net::use_awaitable));
    if (gone || last) co_return;
  }
}

enum class WriterPhase { Sending, Closing, Done };

// Watches a writer from the same strand. A send blocks for as long as the
// service does not read, and the stop flag is only seen between sends; so
// once the session is stopped or the writer starts closing, the writer has
// `limit` to finish, and then the connection is dropped under it.
net::awaitable<void> bound_writer_end(std::shared_ptr<RelaySocket> socket, StopFlag stop,
                                      std::shared_ptr<const WriterPhase> phase, Clock::duration limit) {
  constexpr auto kLook = std::chrono::milliseconds(100);
  net::steady_timer timer(co_await net::this_coro::executor);
  std::optional<Clock::time_point> deadline;
  while (*phase != WriterPhase::Done) {
    if (!deadline && (stop->load() || *phase == WriterPhase::Closing)) deadline = Clock::now() + limit;
    if (deadline && Clock::now() >= *deadline) {
      socket->abort();
      co_return;
    }
    timer.expires_after(kLook);
    co_await timer.async_wait(net::as_tuple(net::use_awaitable));
  }
}

}  // namespace

std::pair<audio::ChunkSinkPtr, ChunkReceiver> make_chunk_channel(net::any_io_executor executor, std::size_t capacity) {
  auto [sender, receiver] = make_channel<audio::AudioChunk>(std::move(executor), capacity);
  return {std::make_unique<ChannelChunkSink>(std::move(sender)), std::move(receiver)};
}

net::awaitable<void> forward_mic_audio(ChunkReceiver chunks, FrameSender frames) {
  return forward_audio(std::move(chunks), std::move(frames), kMicTag);
}

net::awaitable<void> forward_speaker_audio(ChunkReceiver chunks, FrameSender frames) {
  return forward_audio(std::move(chunks), std::move(frames), kSpeakerTag);
}

net::awaitable<void> relay_writer_task(std::shared_ptr<RelaySocket> socket, FrameReceiver frames, StopFlag stop,
                                       Clock::duration end_limit) {
  auto phase = std::make_shared<WriterPhase>(WriterPhase::Sending);
  net::co_spawn(co_await net::this_coro::executor, bound_writer_end(socket, stop, phase, end_limit), net::detached);
  while (auto frame = co_await frames->async_receive(net::use_awaitable)) {
    // Tested once per frame, after it is taken: a stopped session sends
    // nothing more.
    if (stop->load()) break;
    if (co_await socket->send_binary(std::move(*frame))) break;
  }
  *phase = WriterPhase::Closing;
  co_await socket->close();
  *phase = WriterPhase::Done;
  // Closes the queue: what is left in it is discarded and the forwarders
  // end at their next send.
  frames.reset();
  stop.reset();
  socket.reset();
}

net::awaitable<void> relay_reader_task(std::shared_ptr<RelaySocket> socket, EventSinkPtr events,
                                       log::LoggerPtr logger, SpeechSender speech, StopFlag stop, Clock::duration silence) {
  using namespace net::experimental::awaitable_operators;
  const auto executor = co_await net::this_coro::executor;
  auto results = std::make_shared<ReadResults>(executor, 1);
  auto last_heard = std::make_shared<Clock::time_point>(Clock::now());
  socket->on_control([last_heard] { *last_heard = Clock::now(); });
  net::co_spawn(executor, read_pump(socket, results), net::detached);

  while (!stop->load()) {
    *last_heard = Clock::now();
    auto first =
        co_await (results->async_receive(net::as_tuple(net::use_awaitable)) || silence_after(last_heard, silence));
    if (first.index() == 1) {
      logger->write("[relay] heartbeat timeout \u2014 no server messages for 10s");
      break;
    }
    auto& [error, result] = std::get<0>(first);
    if (error || result.kind == ReadResult::Kind::End || result.kind == ReadResult::Kind::Close) break;
    if (result.kind == ReadResult::Kind::Text) {
      if (auto message = parse_server_msg(result.payload)) announce(*events, *logger, message.value());
    } else if (result.kind == ReadResult::Kind::Binary) {
      (void)speech.send(Frame(result.payload.begin(), result.payload.end()));
    }
    // A read error is dropped: the next read reports the end.
  }
  // Both on this strand, so the pump cannot slip between them: cancel()
  // fails a send that is waiting, close() every later one, and the pump
  // ends after its current read.
  results->cancel();
  results->close();
  logger->write("[relay] disconnected");
  events->emit(ipc::event::kGeminiStatus, json::string("disconnected"));
}

}  // namespace vantorell::relay

#pragma once
// The tasks of a running session: one forwarder per audio source, the
// socket writer and the socket reader.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/audio/audio.hpp"
#include "core/base/event_sink.hpp"
#include "core/log/log.hpp"
#include "core/relay/channel.hpp"
#include "core/relay/coach_session.hpp"
#include "core/relay/socket.hpp"

namespace vantorell::relay {

using Frame = std::vector<std::uint8_t>;
using ChunkReceiver = Receiver<audio::AudioChunk>;
using FrameSender = Sender<Frame>;
using FrameReceiver = Receiver<Frame>;

inline constexpr std::size_t kChunkChannelCapacity = 100;
inline constexpr std::size_t kFrameQueueCapacity = 200;
// The service must send something more often than this.
inline constexpr std::chrono::seconds kSilenceLimit{10};

// A bounded chunk channel whose sending end is a ChunkSink for a capture
// thread: its offers never wait.
std::pair<audio::ChunkSinkPtr, ChunkReceiver> make_chunk_channel(net::any_io_executor executor,
                                                                 std::size_t capacity = kChunkChannelCapacity);

// Tag each chunk (0x00 microphone, 0x01 system audio) into the frame queue
// until the chunk channel ends or the queue closes.
net::awaitable<void> forward_mic_audio(ChunkReceiver chunks, FrameSender frames);
net::awaitable<void> forward_speaker_audio(ChunkReceiver chunks, FrameSender frames);

// How long the writer's last send and its closing handshake may take, from
// the stop or from the start of the closing handshake, before the
// connection is dropped: a service that stops reading never ends them.
inline constexpr std::chrono::seconds kWriterEndLimit{5};

// Sends each queued frame as one binary message until the queue ends, the
// stop flag is seen or a send fails; then closes the sending side.
net::awaitable<void> relay_writer_task(std::shared_ptr<RelaySocket> socket, FrameReceiver frames, StopFlag stop,
                                       std::chrono::steady_clock::duration end_limit = kWriterEndLimit);

// Turns the service's messages into log lines and events and its binary
// messages into speech, until the stop flag, `silence` without any message,
// a Close frame or the end of the connection.
net::awaitable<void> relay_reader_task(std::shared_ptr<RelaySocket> socket, EventSinkPtr events,
                                       log::LoggerPtr logger, SpeechSender speech, StopFlag stop,
                                       std::chrono::steady_clock::duration silence = kSilenceLimit);

}  // namespace vantorell::relay

#include "core/commands/session_commands.hpp"

#include "core/audio/audio.hpp"
#include "core/relay/connect.hpp"
#include "core/framework/app.hpp"
#include "core/runtime.hpp"
#include "core/session/session.hpp"
#include "core/upload/decode.hpp"
#include "core/os/os.hpp"

namespace vantorell::commands {
namespace json = boost::json;

namespace {


// Exactly "practice"; any other mode, or none, is coaching.
bool is_practice(const std::optional<std::string>& mode) { return mode && *mode == "practice"; }

// A path as page text: each ill-formed UTF-8 sequence becomes one U+FFFD.
std::string path_text(const std::filesystem::path& path) { return upload::utf8_lossy(os::path_to_utf8(path)); }

CommandTask start_coaching(framework::AppHandle app, StartCoachingArgs args) {
  const bool practice = is_practice(args.mode);
  const auto executor = runtime().get_executor();
  // Named variables, not a structured binding: clang 14 (the fuzz build)
  // cannot capture a binding in the lambda below.
  auto mic_channel = relay::make_chunk_channel(executor);
  audio::ChunkSinkPtr mic_sink = std::move(mic_channel.first);
  relay::ChunkReceiver mic_chunks = std::move(mic_channel.second);
  audio::ChunkSinkPtr speaker_sink;
  std::optional<relay::ChunkReceiver> speaker_chunks;
  if (!practice) {
    auto [sink, chunks] = relay::make_chunk_channel(executor);
    speaker_sink = std::move(sink);
    speaker_chunks.emplace(std::move(chunks));
  }

  session::Session& active = session::active_session();
  // begin_capture may wait for a capture that is being ended.
  auto begun = co_await run_blocking([&] {
    return active.begin_capture(app, framework::logger_of(app),
                                {args.mic, practice ? std::nullopt : args.speaker, std::move(mic_sink),
                                 std::move(speaker_sink), !practice});
  });
  if (!begun) co_return begun.error();

  relay::RelayRequest request{
      std::move(args.server_url),
      relay::StartOptions{std::move(args.context), std::move(args.mode), std::move(args.interview_type),
                          args.include_resume.value_or(false)},
      std::move(mic_chunks), std::move(speaker_chunks)};
  auto session = co_await relay::connect_relay(executor, app, framework::logger_of(app), std::move(request));
  if (!session) {
    // The capture was started for this session only.
    co_await run_blocking([&active] { active.discard_capture(); });
    co_return session.error();
  }
  active.hold_coaching(std::move(session.value()));
  co_return json::value(nullptr);
}

CommandTask stop_coaching() {
  session::Session& active = session::active_session();
  auto ended = co_await run_blocking([&active] { return active.end_capture(); });
  if (!ended) co_return ended.error();
  active.stop_coaching();
  const auto& path = ended.value();
  co_return path ? json::value(path_text(*path)) : json::value(nullptr);
}

}  // namespace

void run_start_coaching(CommandCall call, StartCoachingArgs args) {
  spawn_command(start_coaching(std::move(call.app), std::move(args)), std::move(call.respond));
}

void run_stop_coaching(CommandCall call) { spawn_command(stop_coaching(), std::move(call.respond)); }

}  // namespace vantorell::commands

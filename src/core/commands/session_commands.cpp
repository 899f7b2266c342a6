#include "core/commands/session_commands.hpp"

#include "core/audio/audio.hpp"
#include "core/commands/args.hpp"
#include "core/relay/connect.hpp"
#include "core/runtime.hpp"
#include "core/session/session.hpp"

namespace vantorell::commands {
namespace json = boost::json;

namespace {

// Reads every argument in order; the first that fails rejects the call.
template <class... Readers>
bool read_all(const CommandCall& call, Readers&&... readers) {
  bool ok = true;
  auto step = [&](auto&& reader) {
    if (!ok) return;
    if (auto error = reader(); error) {
      call.respond(*error);
      ok = false;
    }
  };
  (step(readers), ...);
  return ok;
}

template <class T>
std::optional<Error> into(Result<T> result, T& out) {
  if (!result) return result.error();
  out = std::move(result.value());
  return std::nullopt;
}

struct StartArgs {
  std::optional<std::string> mic, speaker, context, mode, interview_type;
  std::string server_url;
  std::optional<bool> include_resume;
};

// Exactly "practice"; any other mode, or none, is coaching.
bool is_practice(const std::optional<std::string>& mode) { return mode && *mode == "practice"; }

// A path as page text: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path) {
  const std::string bytes = path.string();
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    std::uint32_t min = 0;
    if (lead < 0x80) {
      length = 1;
    } else if ((lead & 0xE0U) == 0xC0U) {
      length = 2, min = 0x80;
    } else if ((lead & 0xF0U) == 0xE0U) {
      length = 3, min = 0x800;
    } else if ((lead & 0xF8U) == 0xF0U) {
      length = 4, min = 0x10000;
    }
    bool valid = length != 0 && i + length <= bytes.size();
    std::uint32_t code = length == 1 ? lead : (lead & (0x7FU >> length));
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      valid = (next & 0xC0U) == 0x80U;
      code = (code << 6U) | (next & 0x3FU);
    }
    valid = valid && (length == 1 || code >= min) && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    if (valid) {
      out.append(bytes, i, length);
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

CommandTask start_coaching(framework::AppHandle app, StartArgs args) {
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

void run_start_coaching(CommandCall call) {
  ArgReader args(call.name, call.args);
  StartArgs read;
  if (!read_all(call, [&] { return into(args.optional_text("micDevice"), read.mic); },
                [&] { return into(args.optional_text("speakerDevice"), read.speaker); },
                [&] { return into(args.required_text("serverUrl"), read.server_url); },
                [&] { return into(args.optional_text("context"), read.context); },
                [&] { return into(args.optional_text("mode"), read.mode); },
                [&] { return into(args.optional_text("interviewType"), read.interview_type); },
                [&] { return into(args.optional_bool("includeResume"), read.include_resume); })) {
    return;
  }
  spawn_command(start_coaching(call.app, std::move(read)), std::move(call.respond));
}

void run_stop_coaching(CommandCall call) { spawn_command(stop_coaching(), std::move(call.respond)); }

}  // namespace vantorell::commands

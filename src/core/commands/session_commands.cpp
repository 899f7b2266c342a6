#include "core/commands/session_commands.hpp"

#include "core/audio/audio.hpp"
#include "core/commands/args.hpp"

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

}  // namespace

void run_start_coaching(CommandCall call) {
  ArgReader args(call.name, call.args);
  std::optional<std::string> mic, speaker, context, mode, interview_type;
  std::string server_url;
  std::optional<bool> include_resume;
  if (!read_all(call, [&] { return into(args.optional_text("micDevice"), mic); },
                [&] { return into(args.optional_text("speakerDevice"), speaker); },
                [&] { return into(args.required_text("serverUrl"), server_url); },
                [&] { return into(args.optional_text("context"), context); },
                [&] { return into(args.optional_text("mode"), mode); },
                [&] { return into(args.optional_text("interviewType"), interview_type); },
                [&] { return into(args.optional_bool("includeResume"), include_resume); })) {
    return;
  }
  call.respond(Error{"the coaching relay is not available in this build"});
}

void run_stop_coaching(CommandCall call) {
  auto ended = audio::end_capture();
  if (!ended) {
    call.respond(ended.error());
    return;
  }
  const auto& path = ended.value();
  call.respond(path ? json::value(path->string()) : json::value(nullptr));
}

}  // namespace vantorell::commands

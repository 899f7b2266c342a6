#include "core/commands/dispatch.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <exception>
#include <memory>
#include <string_view>
#include <utility>

#include "core/audio/audio.hpp"
#include "core/commands/args.hpp"
#include "core/commands/file_commands.hpp"
#include "core/commands/session_commands.hpp"
#include "core/os/os.hpp"
#include "core/runtime.hpp"
#include "core/session/session.hpp"

namespace vantorell::commands {
namespace json = boost::json;

namespace {

// A synchronous body reads its arguments in order through `args`; the first
// that cannot be read is the call's answer and the body goes no further.
#define READ_OR_REJECT(var, expr)  \
  auto var##_read = (expr);        \
  if (!var##_read) {               \
    return var##_read.error();     \
  }                                \
  auto var = std::move(var##_read.value())

Result<json::value> devices_to_json(Result<std::vector<audio::AudioDevice>> devices) {
  if (!devices) return devices.error();
  json::array out;
  for (const auto& d : devices.value()) out.push_back(audio::to_json(d));
  return json::value(std::move(out));
}

Result<json::value> null_or_error(const Status& status) {
  if (!status) return status.error();
  return json::value(nullptr);
}

Result<json::value> list_audio_devices_cmd(CommandCall&, const ArgReader&) {
  return devices_to_json(audio::list_audio_devices());
}

Result<json::value> scan_audio_devices_cmd(CommandCall&, const ArgReader& args) {
  READ_OR_REJECT(names, args.text_list("deviceNames"));
  json::array out;
  for (const auto& level : audio::scan_levels(names)) out.push_back(audio::to_json(level));
  return json::value(std::move(out));
}

Result<json::value> start_device_scan_cmd(CommandCall& call, const ArgReader& args) {
  READ_OR_REJECT(names, args.text_list("deviceNames"));
  audio::start_device_scan(call.app, std::move(names));
  return json::value(nullptr);
}

Result<json::value> stop_device_scan_cmd(CommandCall&, const ArgReader&) {
  audio::stop_device_scan();
  return json::value(nullptr);
}

Result<json::value> start_capture_cmd(CommandCall& call, const ArgReader& args) {
  READ_OR_REJECT(mic, args.optional_text("micDevice"));
  READ_OR_REJECT(speaker, args.optional_text("speakerDevice"));
  return null_or_error(session::active_session().begin_capture(
      call.app, framework::logger_of(call.app), {std::move(mic), std::move(speaker), nullptr, nullptr, false}));
}

Result<json::value> stop_capture_cmd(CommandCall&, const ArgReader&) {
  auto ended = session::active_session().end_capture();
  if (!ended) return ended.error();
  return json::value(nullptr);
}

Result<json::value> read_file_bytes_cmd(CommandCall&, const ArgReader& args) {
  READ_OR_REJECT(path, args.required_text("path"));
  auto encoded = read_file_bytes(path);
  if (!encoded) return encoded.error();
  return json::value(std::move(encoded.value()));
}

Result<json::value> open_log_dir_cmd(CommandCall& call, const ArgReader&) {
  return null_or_error(open_log_dir(*call.app));
}

#undef READ_OR_REJECT

struct SyncCommand {
  std::string_view name;
  Result<json::value> (*body)(CommandCall&, const ArgReader&);
};

constexpr std::array<SyncCommand, 8> kSyncCommands{{
    {"list_audio_devices", list_audio_devices_cmd},
    {"scan_audio_devices", scan_audio_devices_cmd},
    {"start_device_scan", start_device_scan_cmd},
    {"stop_device_scan", stop_device_scan_cmd},
    {"start_capture", start_capture_cmd},
    {"stop_capture", stop_capture_cmd},
    {"read_file_bytes", read_file_bytes_cmd},
    {"open_log_dir", open_log_dir_cmd},
}};

struct AsyncCommand {
  std::string_view name;
  void (*body)(CommandCall);
};

constexpr std::array<AsyncCommand, 3> kAsyncCommands{{
    {"start_coaching", run_start_coaching},
    {"stop_coaching", run_stop_coaching},
    {"upload_session", run_upload_session},
}};

// Lets a call be answered once only, whoever answers first: the body, or
// the boundary below when the body throws. Copies share the one answer.
class OnceResponder {
 public:
  explicit OnceResponder(framework::Responder respond) : state_(std::make_shared<State>(std::move(respond))) {}

  void operator()(Result<json::value> result) const {
    if (state_->answered.exchange(true)) return;
    state_->respond(std::move(result));
  }

 private:
  struct State {
    explicit State(framework::Responder r) : respond(std::move(r)) {}
    std::atomic<bool> answered{false};
    framework::Responder respond;
  };
  std::shared_ptr<State> state_;
};

// The exception boundary of a command body: whatever escapes it becomes the
// call's answer (the exception's text), never the end of the process. A
// call that already has its answer keeps it.
template <class Body>
void answer_if_it_throws(std::string_view command, const OnceResponder& respond, Body&& body) noexcept {
  std::string text;
  try {
    std::forward<Body>(body)();
    return;
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "unknown error";
  }
  try {
    os::write_stderr(fmt::format("[dispatch] command {} failed: {}\n", command, text));
    respond(Error{std::move(text)});
  } catch (...) {
    // Nothing is left to answer with; the call may already have its answer.
  }
}

}  // namespace

bool dispatch_command(CommandCall& call) {
  for (const auto& command : kSyncCommands) {
    if (call.name != command.name) continue;
    const OnceResponder respond(std::move(call.respond));
    call.respond = respond;
    answer_if_it_throws(call.name, respond, [&] {
      const ArgReader args(call.name, call.args);
      respond(command.body(call, args));
    });
    return true;
  }
  for (const auto& command : kAsyncCommands) {
    if (call.name != command.name) continue;
    const OnceResponder respond(std::move(call.respond));
    call.respond = respond;
    // Nobody waits for the task and nothing cancels it; it answers through
    // the responder when its body ends.
    boost::asio::post(runtime(), [body = command.body, respond, moved = std::move(call)]() mutable {
      const std::string name = moved.name;
      answer_if_it_throws(name, respond, [&] { body(std::move(moved)); });
    });
    return true;
  }
  return false;
}

}  // namespace vantorell::commands

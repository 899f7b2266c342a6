#include "core/commands/dispatch.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/audio/audio.hpp"
#include "core/commands/file_commands.hpp"
#include "core/commands/session_commands.hpp"
#include "core/framework/app.hpp"
#include "core/ipc/contract.hpp"
#include "core/log/log.hpp"
#include "core/runtime.hpp"

namespace vantorell::commands {
namespace json = boost::json;

namespace {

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

struct DeviceNamesArgs {
  std::vector<std::string> names;
};
constexpr std::tuple kDeviceNamesArgs{ipc::arg(ipc::key::kDeviceNames, &DeviceNamesArgs::names)};

struct CaptureArgs {
  std::optional<std::string> mic, speaker;
};
constexpr std::tuple kCaptureArgs{ipc::arg(ipc::key::kMicDevice, &CaptureArgs::mic),
                                  ipc::arg(ipc::key::kSpeakerDevice, &CaptureArgs::speaker)};

struct PathArgs {
  std::string path;
};
constexpr std::tuple kPathArgs{ipc::arg(ipc::key::kPath, &PathArgs::path)};

Result<json::value> list_audio_devices_cmd(CommandCall& call) {
  return devices_to_json(audio::list_audio_devices(call.program->backend()));
}

// Each name is probed in turn for up to about 3 s, holding a thread of the
// blocking pool: 64 is several times the endpoints of a well-equipped
// machine (every capture source and every output's loopback), and keeps one
// scan within about three minutes.
constexpr std::size_t kMaxScanNames = 64;

// A page's name list for either scan: refused before any probe when long.
std::optional<Error> refuse_long_scan(const std::vector<std::string>& names) {
  if (names.size() <= kMaxScanNames) return std::nullopt;
  return Error{fmt::format("too many devices to scan: {} (at most {})", names.size(), kMaxScanNames)};
}

// The probes run on the blocking pool: the window never waits on a scan.
// One scan at a time: scans side by side would hold the blocking pool's
// threads that session starts, stops and file reads wait for.
CommandTask scan_audio_devices_task(Program& program, std::vector<std::string> names, log::LoggerPtr logger) {
  auto levels = co_await run_blocking(program.pools().blocking(), [&] {
    auto scanned = audio::scan_levels(program.backend(), names, logger.get());
    program.level_scan_running() = false;
    return scanned;
  });
  json::array out;
  for (const auto& level : levels) out.push_back(audio::to_json(level));
  co_return Result<json::value>(json::value(std::move(out)));
}

void scan_audio_devices_cmd(CommandCall call, DeviceNamesArgs args) {
  if (auto refused = refuse_long_scan(args.names)) {
    call.respond(std::move(*refused));
    return;
  }
  if (call.program->level_scan_running().exchange(true)) {
    call.respond(Error{"a device scan is already running"});
    return;
  }
  auto logger = framework::logger_of(call.app);
  spawn_command(call.program->pools().workers(),
                scan_audio_devices_task(*call.program, std::move(args.names), logger), std::move(call.respond), logger);
}

// The scan thread's rounds probe every name; a stop waits for the round under
// way, so a long list would hold the window at the stop.
Result<json::value> start_device_scan_cmd(CommandCall& call, DeviceNamesArgs args) {
  if (auto refused = refuse_long_scan(args.names)) return std::move(*refused);
  call.program->scan().start(call.app, std::move(args.names), framework::logger_of(call.app));
  return json::value(nullptr);
}

Result<json::value> stop_device_scan_cmd(CommandCall& call) {
  call.program->scan().stop();
  return json::value(nullptr);
}

Result<json::value> start_capture_cmd(CommandCall& call, CaptureArgs args) {
  return null_or_error(call.program->session().begin_capture(
      call.app, framework::logger_of(call.app), {std::move(args.mic), std::move(args.speaker), nullptr, nullptr, false}));
}

Result<json::value> stop_capture_cmd(CommandCall& call) {
  auto ended = call.program->session().end_capture();
  if (!ended) return ended.error();
  return json::value(nullptr);
}

// The read runs on the blocking pool: the window never waits on a file.
CommandTask read_file_bytes_task(Pools& pools, std::string path) {
  auto encoded = co_await run_blocking(pools.blocking(), [&] { return read_file_bytes(path); });
  if (!encoded) co_return Result<json::value>(encoded.error());
  co_return Result<json::value>(json::value(std::move(encoded.value())));
}

std::string refusal_text(const std::string& path, framework::FileConsent consent) {
  if (consent == framework::FileConsent::Busy) {
    return fmt::format("read {}: another file is waiting for the user's answer", path);
  }
  return fmt::format("read {}: not allowed by the user", path);
}

// The page names the file; only the user's say, given on the native side
// (a drop on the window, or the answer to a question), lets it be read.
void read_file_bytes_cmd(CommandCall call, PathArgs args) {
  if (!is_attachment_path(args.path)) {
    call.respond(Error{not_an_attachment_text(args.path)});
    return;
  }
  const std::string path = args.path;
  call.app->ask_to_read_file(path, [program = call.program, path, respond = std::move(call.respond),
                                    logger = framework::logger_of(call.app)](framework::FileConsent consent) {
    if (consent != framework::FileConsent::Allowed) {
      respond(Error{refusal_text(path, consent)});
      return;
    }
    Pools& pools = program->pools();
    spawn_command(pools.workers(), read_file_bytes_task(pools, path), respond, logger);
  });
}

Result<json::value> open_log_dir_cmd(CommandCall& call) { return null_or_error(open_log_dir(*call.app)); }

// ---- the table ------------------------------------------------------------
// A synchronous command runs on the calling thread and gives its answer; an
// asynchronous one runs on the worker pool and answers through the call's
// responder. Either reads its arguments first, in the order its list gives;
// the first that cannot be read is the answer and the body does not run.

using SyncRunner = Result<json::value> (*)(CommandCall&);
using AsyncRunner = void (*)(CommandCall);
// What an asynchronous command does on the calling thread, before its task.
using Arrival = void (*)(CommandCall&);

struct Command {
  ipc::CommandShape shape;
  SyncRunner sync;    // null for an asynchronous command
  AsyncRunner async;  // null for a synchronous command
  Arrival arrival = nullptr;
};

// The session's starts and stops take their places in the order the calls
// arrive, whatever order their tasks then run in.
void reserve_start(CommandCall& call) { call.start_ticket = call.program->session().reserve_start(); }
void reserve_stop(CommandCall& call) { call.program->session().reserve_stop(); }

template <const auto& List, auto Body>
Result<json::value> run_sync(CommandCall& call) {
  auto args = ipc::read_args(ipc::ArgReader(call.name, call.args), List);
  if (!args) return args.error();
  return Body(call, std::move(args.value()));
}

template <const auto& List, auto Body>
void run_async(CommandCall call) {
  auto args = ipc::read_args(ipc::ArgReader(call.name, call.args), List);
  if (!args) {
    call.respond(args.error());
    return;
  }
  Body(std::move(call), std::move(args.value()));
}

template <auto Body>
constexpr Command sync_command(std::string_view name) {
  return {{name, {}}, Body, nullptr};
}

template <const auto& List, auto Body>
constexpr Command sync_command(std::string_view name) {
  return {{name, ipc::kArgShapes<List>}, run_sync<List, Body>, nullptr};
}

template <auto Body>
constexpr Command async_command(std::string_view name, Arrival arrival = nullptr) {
  return {{name, {}}, nullptr, Body, arrival};
}

template <const auto& List, auto Body>
constexpr Command async_command(std::string_view name, Arrival arrival = nullptr) {
  return {{name, ipc::kArgShapes<List>}, nullptr, run_async<List, Body>, arrival};
}

constexpr std::array kCommands{
    sync_command<list_audio_devices_cmd>(ipc::command::kListAudioDevices),
    async_command<kDeviceNamesArgs, scan_audio_devices_cmd>(ipc::command::kScanAudioDevices),
    sync_command<kDeviceNamesArgs, start_device_scan_cmd>(ipc::command::kStartDeviceScan),
    sync_command<stop_device_scan_cmd>(ipc::command::kStopDeviceScan),
    sync_command<kCaptureArgs, start_capture_cmd>(ipc::command::kStartCapture),
    sync_command<stop_capture_cmd>(ipc::command::kStopCapture),
    async_command<kPathArgs, read_file_bytes_cmd>(ipc::command::kReadFileBytes),
    sync_command<open_log_dir_cmd>(ipc::command::kOpenLogDir),
    async_command<kStartCoachingArgs, run_start_coaching>(ipc::command::kStartCoaching, reserve_start),
    async_command<run_stop_coaching>(ipc::command::kStopCoaching, reserve_stop),
    async_command<kUploadSessionArgs, run_upload_session>(ipc::command::kUploadSession),
};

constexpr std::array kCommandShapes = [] {
  std::array<ipc::CommandShape, kCommands.size()> shapes{};
  for (std::size_t i = 0; i < kCommands.size(); ++i) shapes[i] = kCommands[i].shape;
  return shapes;
}();

// The page calls these commands as the contract states them (contract.json,
// from which the page's types are generated too).
static_assert(ipc::same_commands(kCommandShapes, ipc::contract::kCommands),
              "the command table differs from the page-native contract in src/core/ipc/contract.json");

// Lets a call be answered once only, whoever answers first: the body, or
// the boundary below when the body throws. Copies share the one answer.
class OnceResponder {
 public:
  explicit OnceResponder(ipc::Responder respond) : state_(std::make_shared<State>(std::move(respond))) {}

  void operator()(Result<json::value> result) const {
    if (state_->answered.exchange(true)) return;
    state_->respond(std::move(result));
  }

 private:
  struct State {
    explicit State(ipc::Responder r) : respond(std::move(r)) {}
    std::atomic<bool> answered{false};
    ipc::Responder respond;
  };
  std::shared_ptr<State> state_;
};

// The exception boundary of a command body: whatever escapes it becomes the
// call's answer (the exception's text), never the end of the process. A
// call that already has its answer keeps it.
template <class Body>
void answer_if_it_throws(std::string_view command, log::Logger* logger, const OnceResponder& respond,
                         Body&& body) noexcept {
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
    log::write_plain(logger, fmt::format("[dispatch] command {} failed: {}", command, text));
    respond(Error{std::move(text)});
  } catch (...) {
    // Nothing is left to answer with; the call may already have its answer.
  }
}

}  // namespace

bool dispatch_command(Program& program, framework::CommandCall& received) {
  const auto command = std::find_if(kCommands.begin(), kCommands.end(),
                                    [&](const Command& c) { return c.shape.name == received.name; });
  if (command == kCommands.end()) return false;
  const OnceResponder respond(std::move(received.respond));
  CommandCall call(std::move(received), program);
  call.respond = respond;
  const log::LoggerPtr logger = framework::logger_of(call.app);
  if (command->sync != nullptr) {
    answer_if_it_throws(call.name, logger.get(), respond, [&] { respond(command->sync(call)); });
    return true;
  }
  if (command->arrival != nullptr) {
    answer_if_it_throws(call.name, logger.get(), respond, [&] { command->arrival(call); });
  }
  // Nobody waits for the task and nothing cancels it; it answers through
  // the responder when its body ends.
  boost::asio::post(program.pools().workers(), [run = command->async, respond, logger,
                                                moved = std::move(call)]() mutable {
    const std::string name = moved.name;
    answer_if_it_throws(name, logger.get(), respond, [&] { run(std::move(moved)); });
  });
  return true;
}

framework::CommandHandler command_handler(Program& program) {
  return [&program](framework::CommandCall& call) { return dispatch_command(program, call); };
}

std::span<const ipc::CommandShape> command_shapes() { return kCommandShapes; }

}  // namespace vantorell::commands

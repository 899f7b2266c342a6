// The page-call path from the raw text to the answer. One input is a few
// lines in the command harness's format, {"id": N, "cmd": "NAME", "args":
// {...}}, each handed to framework::invoke with a headless application that
// carries the program's command handler, as the window's bridge and the
// harness do. Two fuzz-only members vary the
// caller: "window" (the calling window's label) and "origin" (the calling
// page's origin); "bytes" (a string) sends its text as a raw byte payload
// instead of "args". VANTORELL_FUZZ_TRACE=1 prints every answer.
//
// What must hold for every call:
//  - it is answered exactly once; a synchronous one before invoke returns;
//  - the program's own commands answer nothing but "Command NAME not allowed
//    by ACL" to a caller that is not the application's own page in its own
//    window;
//  - nothing faults (AddressSanitizer, UndefinedBehaviorSanitizer).
//
// The calls run against a scripted audio backend, and the arguments that
// would reach outside the process are pointed at harmless places first: a
// file path into a scratch folder, a device scan at an empty list, network addresses at a closed loopback
// port, the recording to upload at a file that does not exist.
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/program/program.hpp"
#include "core/audio/audio.hpp"
#include "core/audio/endpoints.hpp"
#include "core/commands/dispatch.hpp"
#include "core/framework/invoke.hpp"
#include "platform/fake/fake_audio.hpp"
#if __has_include("core/framework/bridge.hpp")
// The page's message and its answer text, as every backend reads and
// writes them.
#include "core/framework/bridge.hpp"
#define VANTORELL_FUZZ_PAGE_BRIDGE 1
#endif
#include "platform/fake/headless_app.hpp"

namespace json = boost::json;
namespace fs = std::filesystem;
namespace framework = vantorell::framework;

namespace {

constexpr std::size_t kMaxCallsPerInput = 8;
constexpr auto kAsyncAnswerLimit = std::chrono::seconds(10);
constexpr const char* kClosedPort = "127.0.0.1:9";

fs::path& scratch_dir() {
  static fs::path dir;
  return dir;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "page_call_fuzz: %s\n", what.c_str());
  std::abort();
}

// Counts the answers of one call; a second answer is a finding at once.
class AnswerCount {
 public:
  void answered(const std::string& command, const vantorell::Result<json::value>& result) {
    if (std::getenv("VANTORELL_FUZZ_TRACE") != nullptr) {
      std::fprintf(stderr, "[call] %s -> %s\n", command.c_str(),
                   result.ok() ? json::serialize(result.value()).c_str() : result.error().text.c_str());
    }
    std::lock_guard lock(mutex_);
    if (++count_ > 1) fail("a call was answered twice");
    if (!result.ok()) last_error_ = result.error().text;
#ifdef VANTORELL_FUZZ_PAGE_BRIDGE
    // The answer must reach the page as JSON that its bridge can unwrap.
    json::error_code ec;
    const json::value reply = json::parse(framework::reply_text(result), ec);
    const json::value* ok = !ec && reply.is_object() ? reply.get_object().if_contains("ok") : nullptr;
    if (ok == nullptr || !ok->is_bool()) fail("an answer the page cannot read");
#endif
    cv_.notify_all();
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  bool wait_for_answer() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kAsyncAnswerLimit, [&] { return count_ > 0; });
  }
  std::optional<std::string> error() {
    std::lock_guard lock(mutex_);
    return last_error_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
  std::optional<std::string> last_error_;
};

bool is_async_command(std::string_view name) {
  // read_file_bytes reads and scan_audio_devices probes on the blocking pool,
  // so that no file and no scan holds the window.
  return name == "start_coaching" || name == "stop_coaching" || name == "upload_session" ||
         name == "read_file_bytes" || name == "scan_audio_devices";
}

bool is_framework_command(std::string_view name) { return name.starts_with("plugin:"); }

// Replaces a text argument, when the call carries one under `key`, with a
// harmless value of the same type; other types stay as they are, so the
// argument readers still see them.
void replace_text(json::object& args, std::string_view key, const std::string& value) {
  if (auto* v = args.if_contains(key); v != nullptr && v->is_string()) *v = value;
}

// Keeps only characters that cannot leave the scratch folder.
std::string scratch_name(std::string_view text) {
  std::string name;
  for (char c : text.substr(0, 32)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_') name += c;
  }
  if (name.empty() || name.front() == '.') name.insert(0, "f");
  return name;
}

void make_harmless(const std::string& command, json::value& args) {
  auto* object = args.if_object();
  if (object == nullptr) return;
  if (command == "read_file_bytes") {
    if (auto* path = object->if_contains("path"); path != nullptr && path->is_string()) {
      const std::string_view given = path->get_string();
      *path = given.empty() ? std::string() : (scratch_dir() / scratch_name(given)).string();
    }
  } else if (command == "upload_session") {
    replace_text(*object, "wavPath", (scratch_dir() / "missing" / "session.wav").string());
    replace_text(*object, "apiUrl", fmt::format("http://{}", kClosedPort));
  } else if (command == "start_device_scan") {
    // A scan round ends with a pause that a stop waits for; an empty list
    // ends the scan at once. A list holding anything but texts is kept, so
    // that its rejection is still read.
    if (auto* names = object->if_contains("deviceNames"); names != nullptr && names->is_array()) {
      const auto& list = names->get_array();
      if (std::all_of(list.begin(), list.end(), [](const json::value& v) { return v.is_string(); })) {
        *names = json::array();
      }
    }
  } else if (command == "start_coaching") {
    replace_text(*object, "serverUrl", fmt::format("ws://{}/", kClosedPort));
  }
}

struct Call {
  framework::InvokeRequest request;
};

// One line in the harness's format, or nothing when the harness would
// refuse it as a bad request.
std::optional<Call> read_call(std::string_view line, const std::string& own_origin) {
  json::error_code ec;
  json::value parsed = json::parse(line, ec);
  if (ec || !parsed.is_object()) return std::nullopt;
  auto& object = parsed.get_object();
  const auto* cmd = object.if_contains("cmd");
  if (cmd == nullptr || !cmd->is_string()) return std::nullopt;

  Call call;
#ifdef VANTORELL_FUZZ_PAGE_BRIDGE
  // The line as the window's bridge reads a page message; it must agree
  // with the harness's reading above.
  auto message = framework::parse_page_message(line);
  if (!message || message->command != std::string_view(cmd->get_string())) {
    fail("the bridge and the harness read a call apart");
  }
#endif
  call.request.command = std::string(cmd->get_string());
  call.request.window_label = framework::kMainWindowLabel;
  call.request.origin = own_origin;
  if (const auto* w = object.if_contains("window"); w != nullptr && w->is_string()) {
    call.request.window_label = std::string(w->get_string());
  }
  if (const auto* o = object.if_contains("origin"); o != nullptr && o->is_string()) {
    call.request.origin = std::string(o->get_string());
  }
  if (const auto* b = object.if_contains("bytes"); b != nullptr && b->is_string()) {
    const std::string_view text = b->get_string();
    call.request.args = std::vector<std::uint8_t>(text.begin(), text.end());
  } else {
    json::value args = object.contains("args") ? object.at("args") : json::value(json::object());
    make_harmless(call.request.command, args);
    call.request.args = std::move(args);
  }
  return call;
}

// The origin whose pages are the application's own.
std::string own_origin_of(const framework::App& app) {
#ifdef VANTORELL_FUZZ_PAGE_BRIDGE
  return app.origin();
#else
  (void)app;
  return framework::kAppOrigin;
#endif
}

void run_call(const framework::AppHandle& app, Call call) {
  const std::string command = call.request.command;
  const bool own_caller =
      call.request.window_label == framework::kMainWindowLabel && call.request.origin == own_origin_of(*app);
  auto answers = std::make_shared<AnswerCount>();
  framework::invoke(app, std::move(call.request),
                    [answers, command](vantorell::Result<json::value> result) { answers->answered(command, result); });

  if (is_async_command(command) && own_caller) {
    if (!answers->wait_for_answer()) fail(fmt::format("{} was never answered", command));
  } else if (answers->count() != 1) {
    fail(fmt::format("{} was not answered before invoke returned", command));
  }
  if (!is_framework_command(command) && !own_caller &&
      answers->error() != fmt::format("Command {} not allowed by ACL", command)) {
    fail(fmt::format("{} ran for a caller that is not the application's own page", command));
  }
}

// No recording is left for the next input: a folder that fills with names
// of the same second makes every later recording try them all first.
void remove_recordings() {
  std::error_code ec;
  fs::remove_all(scratch_dir() / "vantorell", ec);
}

// Two endpoints that list and open like real ones but fail to start: a
// capture or a probe thread then ends at once instead of streaming until the
// next stop, which keeps an input's cost to its calls.
std::shared_ptr<vantorell::audio::Backend> make_audio_backend() {
  namespace fake = vantorell::fake;
  using vantorell::audio::DataFlow;
  auto backend = std::make_shared<fake::FakeAudioBackend>();
  const auto format = fake::float_format(48000, 2);
  const vantorell::audio::SetupError no_start{vantorell::audio::SetupStage::Start, "device busy"};
  backend->add_endpoint({"mic-1", "Microphone", DataFlow::Capture, format, {}, no_start});
  backend->add_endpoint({"out-1", "Speakers", DataFlow::Render, format, {}, no_start});
  backend->set_default(DataFlow::Capture, "mic-1");
  backend->set_default(DataFlow::Render, "out-1");
  return backend;
}

std::shared_ptr<vantorell::audio::Backend>& audio_backend() {
  static std::shared_ptr<vantorell::audio::Backend> backend;
  return backend;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // The log folder, the recordings and every file a command may read live
  // in a scratch folder of this process.
  std::string templ = (fs::temp_directory_path() / "vantorell-fuzz-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) fail("no scratch folder");
  scratch_dir() = templ;
  setenv("HOME", templ.c_str(), 1);
  setenv("TMPDIR", templ.c_str(), 1);  // recordings
  setenv("XDG_DATA_HOME", (scratch_dir() / "data").c_str(), 1);
  std::ofstream(scratch_dir() / "notes.txt") << "a file to read";
  std::ofstream(scratch_dir() / "empty");
  audio_backend() = make_audio_backend();
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(scratch_dir(), ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // A program of its own for each input: nothing runs on into the next.
  vantorell::Program program(audio_backend());
  auto app = std::make_shared<vantorell::fake::HeadlessApp>();
  app->set_command_handler(vantorell::commands::command_handler(program));
  std::size_t calls = 0;
  std::size_t start = 0;
  while (start <= input.size() && calls < kMaxCallsPerInput) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    if (auto call = read_call(input.substr(start, end - start), own_origin_of(*app))) {
      run_call(app, std::move(*call));
      ++calls;
    }
    start = end + 1;
  }
  program.stop();
  remove_recordings();
  return 0;
}

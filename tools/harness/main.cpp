// The command harness: drives the program's native side without a window.
// It reads one JSON object per line on standard input,
//   {"id": N, "cmd": "NAME", "args": {...}}
// and prints one JSON line per answer,
//   {"id": N, "ok": true, "value": ...} or {"id": N, "ok": false, "error": "TEXT"},
// and one per emitted event, {"event": "NAME", "payload": ...}. It exits when
// standard input closes, once the asynchronous commands under way have
// answered. Integration tests depend on this line format.
#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/audio/audio.hpp"
#include "core/audio/endpoints.hpp"
#include "core/audio/recorder.hpp"
#include "core/commands/dispatch.hpp"
#include "core/commands/recordings_list.hpp"
#include "core/framework/invoke.hpp"
#include "core/os/os.hpp"
#include "core/program/program.hpp"
#include "core/upload/upload.hpp"
#include "platform/fake/headless_app.hpp"
#ifdef VANTORELL_HAVE_PULSE
#include "platform/pulse/pulse_backend.hpp"
#endif
#ifdef VANTORELL_HAVE_WASAPI
#include "platform/windows/wasapi_backend.hpp"
#endif

namespace json = boost::json;
using vantorell::Error;
using vantorell::Result;

namespace {

class Output {
 public:
  void line(const json::object& object) { text(json::serialize(object)); }
  void text(const std::string& json_line) {
    const std::string out = json_line + "\n";
    std::lock_guard lock(mutex_);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

class Pending {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    --count_;
    cv_.notify_all();
  }
  void wait_all() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Finds the number text of the request's top-level "id" member exactly as it
// was written. A parsed number may not survive the trip back: an id that
// overflows a double would come out as a value that is not JSON, and a
// large integer would lose digits.
class RawIdScanner {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  // The text of the last "id" member when it is a number, else nothing.
  const std::optional<std::string>& raw_id() const { return raw_id_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { return begin_container(); }
  bool on_array_end(std::size_t, json::error_code&) { return end_container(); }
  bool on_object_begin(json::error_code&) { return begin_container(); }
  bool on_object_end(std::size_t, json::error_code&) { return end_container(); }
  bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, json::error_code&) { return other_value(); }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ == 1) {
      key_.append(s.data(), s.size());
      id_next_ = key_ == "id";
      key_.clear();
    }
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    if (id_next_) number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t, json::string_view s, json::error_code&) { return number(s); }
  bool on_uint64(std::uint64_t, json::string_view s, json::error_code&) { return number(s); }
  bool on_double(double, json::string_view s, json::error_code&) { return number(s); }
  bool on_bool(bool, json::error_code&) { return other_value(); }
  bool on_null(json::error_code&) { return other_value(); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  bool begin_container() {
    other_value();
    ++depth_;
    return true;
  }
  bool end_container() {
    --depth_;
    return true;
  }
  bool other_value() {
    if (id_next_) raw_id_.reset();
    id_next_ = false;
    return true;
  }
  bool number(json::string_view last) {
    if (id_next_) {
      number_.append(last.data(), last.size());
      raw_id_ = std::move(number_);
    }
    number_.clear();
    id_next_ = false;
    return true;
  }

  int depth_ = 0;
  bool id_next_ = false;
  std::string key_;
  std::string number_;
  std::optional<std::string> raw_id_;
};

// Whether a number inside `v` overflowed a double on parsing, which would
// serialise as text that is not JSON.
bool holds_non_finite(const json::value& v) {
  if (v.is_double()) return !std::isfinite(v.get_double());
  if (v.is_array()) {
    for (const auto& item : v.get_array()) {
      if (holds_non_finite(item)) return true;
    }
  }
  if (v.is_object()) {
    for (const auto& member : v.get_object()) {
      if (holds_non_finite(member.value())) return true;
    }
  }
  return false;
}

// The request's id as JSON text to echo: a number as written, anything else
// as parsed, and null for a structure that cannot be written back as JSON.
std::string id_text(std::string_view line, const json::value& request) {
  const json::value* id = request.get_object().if_contains("id");
  if (id == nullptr) return "null";
  if (id->is_number()) {
    json::basic_parser<RawIdScanner> scanner(json::parse_options{});
    json::error_code ec;
    scanner.write_some(false, line.data(), line.size(), ec);
    if (!ec && scanner.handler().raw_id()) return *scanner.handler().raw_id();
    return "null";
  }
  return holds_non_finite(*id) ? "null" : json::serialize(*id);
}

// One answer line, {"id": ID, "ok": ..., "value"|"error": ...}, with the id
// spliced in as text.
std::string answer(const std::string& id, const Result<json::value>& result) {
  json::object out;
  out["ok"] = result.ok();
  if (result.ok()) {
    out["value"] = result.value();
  } else {
    out["error"] = result.error().text;
  }
  const std::string rest = json::serialize(out);
  return "{\"id\":" + id + "," + rest.substr(1);
}

Result<json::value> adopt_recording(vantorell::session::Session& session, const vantorell::log::LoggerPtr& logger,
                                    const std::string& from) {
  std::ifstream in(vantorell::os::path_from_utf8(from), std::ios::binary);
  if (!in) return Error{"cannot read " + from};
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto made = vantorell::audio::create_session_wav(logger);
  if (!made) return made.error();
  const std::filesystem::path path = made.value().path;
  made.value().recorder.reset();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) return Error{"cannot write " + vantorell::os::path_to_utf8(path)};
  const std::string page_path = vantorell::session::page_path_text(path);
  session.recordings().add(page_path, path);
  return json::value(page_path);
}

// Service addresses the tests' peers listen on, trusted besides the built
// page's: VANTORELL_HARNESS_SERVICE_URLS, separated by blanks.
std::vector<std::string> extra_service_addresses() {
  std::vector<std::string> out;
  const char* env = std::getenv("VANTORELL_HARNESS_SERVICE_URLS");
  std::istringstream words(env != nullptr ? env : "");
  for (std::string word; words >> word;) out.push_back(word);
  return out;
}

// How the harness answers for the user when the page asks to read a file:
// VANTORELL_HARNESS_FILE_CONSENT=allow or deny (the default). Nothing else
// is taken, so that a mistyped switch does not pass for a refusal.
std::optional<vantorell::fake::HeadlessApp::FileReadReply> file_read_reply() {
  using Reply = vantorell::fake::HeadlessApp::FileReadReply;
  const char* env = std::getenv("VANTORELL_HARNESS_FILE_CONSENT");
  const std::string_view value = env != nullptr ? env : "";
  if (value.empty() || value == "deny") return Reply::Deny;
  if (value == "allow") return Reply::Allow;
  return std::nullopt;
}

// A shorter fixed part of each upload's time limit, for tests:
// VANTORELL_HARNESS_UPLOAD_TIME_BASE, in seconds.
void apply_upload_time_base(vantorell::Program& program) {
  const char* env = std::getenv("VANTORELL_HARNESS_UPLOAD_TIME_BASE");
  if (env == nullptr || *env == '\0') return;
  program.upload_time_limit().base = std::chrono::seconds(std::strtol(env, nullptr, 10));
}

// Commands only the harness offers, so that tests can reach core paths that
// the window reaches only through later subsystems (a recorded capture).
bool run_debug_command(vantorell::Program& program, const std::shared_ptr<vantorell::fake::HeadlessApp>& app,
                       const std::string& cmd, const json::value& args, Result<json::value>& result) {
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!args.is_object()) return std::nullopt;
    const json::value* v = args.get_object().if_contains(key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
  };
  if (cmd == "debug_begin_recorded_capture") {
    auto status = program.session().begin_capture(
        app, vantorell::framework::logger_of(app), {text("micDevice"), text("speakerDevice"), nullptr, nullptr, true});
    result = status ? Result<json::value>(json::value(nullptr)) : Result<json::value>(status.error());
    return true;
  }
  if (cmd == "debug_adopt_recording") {
    // A recording made from the bytes of a test's file, as if a capture had
    // recorded them: in the recordings folder, noted as this program's own.
    result = adopt_recording(program.session(), vantorell::framework::logger_of(app), text("from").value_or(""));
    return true;
  }
  if (cmd == "debug_end_capture") {
    auto ended = program.session().end_capture();
    if (!ended) {
      result = ended.error();
    } else {
      result = ended.value() ? json::value(vantorell::os::path_to_utf8(*ended.value())) : json::value(nullptr);
    }
    return true;
  }
  if (cmd == "debug_quit") {
    // What the tray's Quit ends with: the process ends at once, whatever
    // still runs (an upload waiting on its service, ffmpeg).
    vantorell::upload::remove_unfinished_copies();
    vantorell::os::end_process(0);
  }
  return false;
}

std::shared_ptr<vantorell::audio::Backend> make_backend() {
#if defined(VANTORELL_HAVE_PULSE)
  return vantorell::pulse::make_backend();
#elif defined(VANTORELL_HAVE_WASAPI)
  return std::make_shared<vantorell::win::WasapiBackend>();
#else
  return nullptr;
#endif
}

}  // namespace

int main() {
  const auto file_reads = file_read_reply();
  if (!file_reads) {
    std::fprintf(stderr, "VANTORELL_HARNESS_FILE_CONSENT must be allow or deny\n");
    return 2;
  }
  vantorell::Program program(make_backend());
  apply_upload_time_base(program);
  vantorell::commands::keep_recordings_list(program);
  auto app = std::make_shared<vantorell::fake::HeadlessApp>();
  app->reply_to_file_reads(*file_reads);
  app->set_command_handler(vantorell::commands::command_handler(program));
  app->keep_no_events();
  app->extra_service_addresses = extra_service_addresses();
  auto output = std::make_shared<Output>();
  auto pending = std::make_shared<Pending>();
  app->on_emit([output](const vantorell::fake::EmittedEvent& e) {
    json::object line;
    line["event"] = e.name;
    line["payload"] = e.payload;
    output->line(line);
  });

  std::string text;
  while (std::getline(std::cin, text)) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    json::error_code ec;
    json::value request = json::parse(text, ec);
    if (ec || !request.is_object() || !request.get_object().contains("cmd") ||
        !request.at("cmd").is_string()) {
      json::object bad;
      bad["id"] = nullptr;
      bad["ok"] = false;
      bad["error"] = "bad request: expected {\"id\": N, \"cmd\": \"NAME\", \"args\": {...}}";
      output->line(bad);
      continue;
    }
    const std::string id = id_text(text, request);
    const std::string cmd(request.at("cmd").get_string());
    json::value args = request.get_object().contains("args") ? request.at("args") : json::value(json::object());

    Result<json::value> debug_result = json::value(nullptr);
    if (run_debug_command(program, app, cmd, args, debug_result)) {
      output->text(answer(id, debug_result));
      continue;
    }
    pending->add();
    vantorell::framework::invoke(
        app,
        {cmd, std::move(args), vantorell::framework::kMainWindowLabel, vantorell::framework::kAppOrigin},
        [output, pending, id](Result<json::value> result) {
          output->text(answer(id, result));
          pending->done();
        });
  }
  pending->wait_all();
  // Nothing runs on behind: the scan's and the session's threads are joined
  // before the process ends.
  program.stop();
  std::fflush(stdout);
  return 0;
}

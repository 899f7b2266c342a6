// The command harness: drives the program's native side without a window.
// It reads one JSON object per line on standard input,
//   {"id": N, "cmd": "NAME", "args": {...}}
// and prints one JSON line per answer,
//   {"id": N, "ok": true, "value": ...} or {"id": N, "ok": false, "error": "TEXT"},
// and one per emitted event, {"event": "NAME", "payload": ...}. It exits when
// standard input closes, once the asynchronous commands under way have
// answered. Integration tests depend on this line format.
#include <boost/json.hpp>

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "core/audio/audio.hpp"
#include "core/audio/endpoints.hpp"
#include "core/framework/invoke.hpp"
#include "platform/fake/headless_app.hpp"
#ifdef VANTORELL_HAVE_PULSE
#include "platform/pulse/pulse_backend.hpp"
#endif

namespace json = boost::json;
using vantorell::Error;
using vantorell::Result;

namespace {

class Output {
 public:
  void line(const json::object& object) {
    const std::string text = json::serialize(object) + "\n";
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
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

json::object answer(const json::value& id, const Result<json::value>& result) {
  json::object out;
  out["id"] = id;
  out["ok"] = result.ok();
  if (result.ok()) {
    out["value"] = result.value();
  } else {
    out["error"] = result.error().text;
  }
  return out;
}

// Commands only the harness offers, so that tests can reach core paths that
// the window reaches only through later subsystems (a recorded capture).
bool run_debug_command(const std::shared_ptr<vantorell::fake::HeadlessApp>& app, const std::string& cmd,
                       const json::value& args, Result<json::value>& result) {
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!args.is_object()) return std::nullopt;
    const json::value* v = args.get_object().if_contains(key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
  };
  if (cmd == "debug_begin_recorded_capture") {
    auto status = vantorell::audio::begin_capture(app, text("micDevice"), text("speakerDevice"), nullptr,
                                                  nullptr, true);
    result = status ? Result<json::value>(json::value(nullptr)) : Result<json::value>(status.error());
    return true;
  }
  if (cmd == "debug_end_capture") {
    auto ended = vantorell::audio::end_capture();
    if (!ended) {
      result = ended.error();
    } else {
      result = ended.value() ? json::value(ended.value()->string()) : json::value(nullptr);
    }
    return true;
  }
  return false;
}

}  // namespace

int main() {
#ifdef VANTORELL_HAVE_PULSE
  vantorell::audio::set_backend(vantorell::pulse::make_backend());
#endif
  auto app = std::make_shared<vantorell::fake::HeadlessApp>();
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
    const json::value id = request.get_object().contains("id") ? request.at("id") : json::value(nullptr);
    const std::string cmd(request.at("cmd").get_string());
    json::value args = request.get_object().contains("args") ? request.at("args") : json::value(json::object());

    Result<json::value> debug_result = json::value(nullptr);
    if (run_debug_command(app, cmd, args, debug_result)) {
      output->line(answer(id, debug_result));
      continue;
    }
    pending->add();
    vantorell::framework::invoke(
        app,
        {cmd, std::move(args), vantorell::framework::kMainWindowLabel, vantorell::framework::kAppOrigin},
        [output, pending, id](Result<json::value> result) {
          output->line(answer(id, result));
          pending->done();
        });
  }
  pending->wait_all();
  // Leave nothing running behind: threads still held by the audio statics
  // must be joined before the process ends.
  vantorell::audio::stop_device_scan();
  (void)vantorell::audio::end_capture();
  std::fflush(stdout);
  return 0;
}

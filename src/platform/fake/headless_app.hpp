#pragma once
// A window-less application for tests and the command harness: it records
// what the core asks of the framework instead of showing anything.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/framework/app.hpp"

namespace vantorell::fake {

struct EmittedEvent {
  std::string name;
  boost::json::value payload;
};

class HeadlessWindow final : public framework::Window {
 public:
  explicit HeadlessWindow(std::string label) : label_(std::move(label)) {}
  std::string label() const override { return label_; }
  Status show() override;
  Status hide() override;
  Status set_focus() override;
  Status minimize() override;
  Status set_size(double width, double height) override;
  Status start_dragging() override;
  bool is_visible() const override { return visible; }

  bool visible = true;
  bool focused = true;
  bool minimized = false;
  double width = 400;
  double height = 620;
  std::vector<std::string> calls;  // operations in the order they ran

 private:
  std::string label_;
};

class HeadlessApp final : public framework::App {
 public:
  HeadlessApp();

  void emit(std::string_view event, const boost::json::value& payload) override;
  std::optional<std::filesystem::path> app_log_dir() const override { return log_dir; }
  framework::Window* window(std::string_view label) override;
  void exit(int code) override;
  Status open_with_default_handler(const std::string& url_or_path) override;

  // Called for every emitted event, on the emitting thread.
  void on_emit(std::function<void(const EmittedEvent&)> callback);
  std::vector<EmittedEvent> events() const;
  std::vector<EmittedEvent> events_named(std::string_view name) const;
  std::vector<boost::json::value> payloads(std::string_view name) const;
  std::size_t count(std::string_view name) const { return payloads(name).size(); }
  std::size_t total() const;
  // Waits until at least `n` events of this name were emitted.
  bool await_count(std::string_view name, std::size_t n,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  std::optional<std::filesystem::path> log_dir;
  std::optional<HeadlessWindow> overlay;  // reset it to simulate a missing window
  std::optional<int> exit_code;
  std::vector<std::string> opened;
  std::optional<std::string> open_failure;  // when set, opening fails with it

 private:
  std::size_t count_locked(std::string_view name) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable emitted_;
  std::vector<EmittedEvent> events_;
  std::function<void(const EmittedEvent&)> callback_;
};

}  // namespace vantorell::fake

#pragma once
// A window-less application for tests and the command harness. It runs the
// framework's own logic (bridge, capability, windows and tray from the
// configuration) and records what would reach the screen instead of
// showing anything: emitted events, the batches of events a page would
// take, tray menus.
// Its "main thread" is whichever thread asks: dispatched tasks run at once.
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
  // `app` must outlive the window (it owns it).
  HeadlessWindow(framework::App& app, std::string label) : app_(app), label_(std::move(label)) {}
  std::string label() const override { return label_; }
  Status show() override;
  Status hide() override;
  Status set_focus() override;
  Status minimize() override;
  Status set_size(double width, double height) override;
  Status start_dragging() override;
  bool is_visible() const override { return visible; }
  Status set_content_protected(bool protect) override;
  // The page here is always ready: it takes each batch at once.
  void events_waiting() override;

  // The batches of events the page took, in order. Thread-safe.
  std::vector<std::string> page_batches() const;

  bool visible = true;
  bool focused = true;
  bool minimized = false;
  bool content_protected = false;
  double width = 400;
  double height = 620;
  std::vector<std::string> calls;  // operations in the order they ran

 private:
  framework::App& app_;
  std::string label_;
  // Recursive: an answer sent behind a batch may lead to another batch.
  mutable std::recursive_mutex batches_mutex_;
  std::vector<std::string> batches_;
};

class HeadlessApp final : public framework::App {
 public:
  struct NoWindow {};
  // With the window "overlay" of the built-in configuration, made through
  // the framework's window creation.
  HeadlessApp();
  // Without any window.
  explicit HeadlessApp(NoWindow);

  // Called for every emitted event, on the emitting thread.
  void on_emit(std::function<void(const EmittedEvent&)> callback);
  // Hands events only to the callback and keeps none: the command harness
  // forwards every event at once, and a session of hours emits millions.
  void keep_no_events();
  std::vector<EmittedEvent> events() const;
  std::vector<EmittedEvent> events_named(std::string_view name) const;
  std::vector<boost::json::value> payloads(std::string_view name) const;
  std::size_t count(std::string_view name) const { return payloads(name).size(); }
  std::size_t total() const;
  // Waits until at least `n` events of this name were emitted.
  bool await_count(std::string_view name, std::size_t n,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  std::optional<std::filesystem::path> log_dir;
  // Service addresses trusted besides the asset table's (test peers listen
  // on ports of their own).
  std::vector<std::string> extra_service_addresses;
  HeadlessWindow* overlay = nullptr;  // the window "overlay", owned by the application
  std::optional<int> exit_code;
  std::vector<std::string> opened;
  std::optional<std::string> open_failure;  // when set, opening fails with it
  std::optional<std::string> tray_failure;  // when set, making the tray icon fails with it
  bool tray_created = false;
  std::vector<framework::TrayMenuItem> tray_menu;
  bool window_icon_set = false;

  // How the user answers a page's request to read a file: refused unless a
  // test says otherwise; Hold keeps the question open until answer_held().
  enum class FileReadReply { Allow, Deny, Hold };
  void reply_to_file_reads(FileReadReply reply);
  // The paths the user was asked about, in order. Thread-safe.
  std::vector<std::string> file_read_questions() const;
  // Answers the question held open; false when none is.
  bool answer_held(bool allowed);

 protected:
  std::optional<std::filesystem::path> app_log_dir_impl() const override { return log_dir; }
  std::vector<std::string> service_addresses_impl() const override;
  void dispatch_impl(std::function<void()> task) override { task(); }
  Result<std::unique_ptr<framework::Window>> create_window_impl(const framework::WindowConfig& config) override;
  Status create_tray_impl(const framework::TrayConfig& config, const framework::RawIcon& icon) override;
  Status set_tray_menu_impl(const std::vector<framework::TrayMenuItem>& items) override;
  void set_default_window_icon_impl(const framework::RawIcon& icon) override;
  Status open_impl(const std::string& url_or_path) override;
  void run_impl() override {}
  void quit_impl(int code) override { exit_code = code; }
  void emitted_impl(std::string_view event, const boost::json::value& payload) override;
  void ask_to_read_file_impl(const std::string& path, std::function<void(bool)> answer) override;

 private:
  std::size_t count_locked(std::string_view name) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable emitted_;
  std::vector<EmittedEvent> events_;
  bool keep_events_ = true;
  std::function<void(const EmittedEvent&)> callback_;
  FileReadReply file_read_reply_ = FileReadReply::Deny;
  std::vector<std::string> file_read_questions_;
  std::function<void(bool)> held_answer_;
};

}  // namespace vantorell::fake

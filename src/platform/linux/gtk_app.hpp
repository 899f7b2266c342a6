#pragma once
// The application handle on GTK 3 + WebKitGTK: owns the web context that
// serves the application's origin, the windows and the tray icon, and runs
// the GTK event loop on the main thread.
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/framework/app.hpp"
#include "core/framework/context.hpp"
#include "core/result.hpp"
#include "platform/linux/overlay_window.hpp"
#include "platform/linux/tray_indicator.hpp"

namespace vantorell::gtk {

class GtkApp final : public framework::App {
 public:
  // Needs gtk_init to have succeeded. Creates the tray icon of the
  // configuration (when it can) and sets the default window icon.
  static Result<std::shared_ptr<GtkApp>> create(const framework::AppContext& context);
  ~GtkApp() override;
  GtkApp(const GtkApp&) = delete;
  GtkApp& operator=(const GtkApp&) = delete;

  void emit(std::string_view event, const boost::json::value& payload) override;
  std::optional<std::filesystem::path> app_log_dir() const override;
  framework::Window* window(std::string_view label) override;
  void exit(int code) override;
  Status open_with_default_handler(const std::string& url_or_path) override;

  const framework::AppContext& context() const { return context_; }
  framework::AppHandle handle() { return self_.lock(); }

  // Creates and shows a window; a label that is taken is an error.
  Result<GtkOverlayWindow*> build_window(const framework::WindowConfig& config);
  // The tray icon with this id, or null.
  TrayIndicator* tray_by_id(std::string_view id);

  // Runs `setup` once the event loop is ready, then the loop until exit()
  // or the last window closes; returns the exit code. A setup error ends
  // the program: "Failed to setup app: {}".
  using SetupHook = std::function<Status(GtkApp&)>;
  int run_event_loop(SetupHook setup);

  // Runs the setup hook given to run_event_loop, once. Main thread.
  void run_setup();

  // Called by a window that GTK has destroyed.
  void window_closed(const std::string& label);

 private:
  explicit GtkApp(const framework::AppContext& context);
  void create_tray();
  void deliver_event(const std::string& event, const std::string& script);
  void quit_loop(int code);
  std::filesystem::path app_data_dir() const;

  framework::AppContext context_;
  std::weak_ptr<GtkApp> self_;
  WebKitWebContext* web_context_ = nullptr;
  std::map<std::string, std::unique_ptr<GtkOverlayWindow>, std::less<>> windows_;
  std::unique_ptr<TrayIndicator> tray_;
  SetupHook setup_;
  int exit_code_ = 0;
  bool quit_requested_ = false;
};

// The script that hands one event to the page's bridge; the name and the
// payload are JSON, so neither can break out of the call.
std::string event_delivery_script(std::string_view event, const boost::json::value& payload);

}  // namespace vantorell::gtk

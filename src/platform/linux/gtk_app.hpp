#pragma once
// The application on GTK 3 + WebKitGTK: the framework's backend calls. It
// owns the web context that serves the application's origin, makes the
// windows and the tray icon, and runs the GTK event loop on the main thread.
#include <webkit2/webkit2.h>

#include <memory>

#include "core/framework/app.hpp"
#include "core/framework/context.hpp"
#include "core/result.hpp"
#include "platform/linux/asset_scheme.hpp"
#include "platform/linux/tray_indicator.hpp"

namespace vantorell::gtk {

class GtkApp final : public framework::App {
 public:
  // Needs gtk_init to have succeeded. Sets the default window icon and
  // creates the tray icon of the configuration (when it can).
  static Result<std::shared_ptr<GtkApp>> create(const framework::AppContext& context);
  ~GtkApp() override;
  GtkApp(const GtkApp&) = delete;
  GtkApp& operator=(const GtkApp&) = delete;

 protected:
  // The origin the asset scheme handler serves.
  std::string origin_impl() const override { return kSchemeOrigin; }
  void dispatch_impl(std::function<void()> task) override;
  Result<std::unique_ptr<framework::Window>> create_window_impl(const framework::WindowConfig& config) override;
  Status create_tray_impl(const framework::TrayConfig& config, const framework::RawIcon& icon) override;
  Status set_tray_menu_impl(const std::vector<framework::TrayMenuItem>& items) override;
  void set_default_window_icon_impl(const framework::RawIcon& icon) override;
  Status open_impl(const std::string& url_or_path) override;
  void run_impl() override;
  void quit_impl(int code) override;
  void ask_to_read_file_impl(const std::string& path, std::function<void(bool)> answer) override;

 private:
  explicit GtkApp(std::string identifier);

  std::string identifier_;
  WebKitWebContext* web_context_ = nullptr;
  std::unique_ptr<TrayIndicator> tray_;
  bool quit_requested_ = false;
};

}  // namespace vantorell::gtk

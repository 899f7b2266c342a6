#include "platform/linux/gtk_app.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <fmt/format.h>

#include <csignal>
#include <utility>

#include "core/framework/paths.hpp"
#include "platform/linux/asset_scheme.hpp"
#include "platform/linux/automation.hpp"
#include "platform/linux/main_thread.hpp"
#include "platform/linux/pixbuf.hpp"

namespace vantorell::gtk {

namespace {

// A setup failure is unrecoverable; the program ends as after any other
// unrecoverable error.
constexpr int kUnrecoverableExitCode = 101;

std::filesystem::path user_folder(const char* base, std::string_view identifier) {
  if (base == nullptr || *base == '\0') return {};
  return std::filesystem::path(base) / std::string(identifier);
}

bool has_uri_scheme(const std::string& text) { return g_uri_peek_scheme(text.c_str()) != nullptr; }

std::string uri_for_local_path(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  std::string result = uri != nullptr ? uri : "";
  g_free(uri);
  g_object_unref(file);
  return result;
}

gboolean run_setup_once(gpointer app) {
  static_cast<GtkApp*>(app)->run_setup();
  return G_SOURCE_REMOVE;
}

gboolean exit_on_termination_signal(gpointer app) {
  static_cast<GtkApp*>(app)->exit(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

std::string event_delivery_script(std::string_view event, const boost::json::value& payload) {
  std::string script = "window.__VANTORELL_IPC__ && window.__VANTORELL_IPC__.deliver(";
  script += boost::json::serialize(boost::json::string(event));
  script += ", ";
  script += boost::json::serialize(payload);
  script += ");";
  return script;
}

Result<std::shared_ptr<GtkApp>> GtkApp::create(const framework::AppContext& context) {
  std::shared_ptr<GtkApp> app(new GtkApp(context));
  app->self_ = app;
  const auto data_dir = app->app_data_dir();
  const auto cache_dir = user_folder(g_get_user_cache_dir(), context.identifier);
  if (data_dir.empty() || cache_dir.empty()) {
    return make_error("cannot resolve the user's data and cache folders");
  }
  app->web_context_ = create_web_context(data_dir, cache_dir);
  if (started_by_webdriver()) allow_automation(app->web_context_, context.product_name, context.version);
  if (GdkPixbuf* icon = pixbuf_from_raw_icon(context.window_icon); icon != nullptr) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  app->create_tray();
  return app;
}

GtkApp::GtkApp(const framework::AppContext& context) : context_(context) {}

GtkApp::~GtkApp() {
  windows_.clear();
  tray_.reset();
  if (web_context_ != nullptr) g_object_unref(web_context_);
}

std::filesystem::path GtkApp::app_data_dir() const {
  const auto data = framework::user_data_dir();
  return data ? *data / std::string(context_.identifier) : std::filesystem::path{};
}

void GtkApp::create_tray() {
  if (context_.tray.id.empty()) return;
  const auto icon_dir = user_folder(g_get_user_runtime_dir(), context_.identifier) / "tray";
  auto tray = TrayIndicator::create(std::string(context_.tray.id), std::string(context_.identifier),
                                    context_.tray_icon, icon_dir);
  if (!tray) {
    // The program runs without a tray icon, as when none is configured.
    fmt::print(stderr, "tray icon unavailable: {}\n", tray.error().text);
    return;
  }
  tray_ = std::move(tray.value());
}

void GtkApp::emit(std::string_view event, const boost::json::value& payload) {
  if (!listeners().is_listened(event)) return;
  std::string script = event_delivery_script(event, payload);
  run_on_main_thread([weak = self_, name = std::string(event), script = std::move(script)] {
    if (auto app = weak.lock()) app->deliver_event(name, script);
  });
}

void GtkApp::deliver_event(const std::string& event, const std::string& script) {
  // The page may have dropped the subscription (or been reloaded) while the
  // event waited for the main thread.
  if (!listeners().is_listened(event)) return;
  for (auto& [label, window] : windows_) {
    if (window->alive()) window->run_page_script(script);
  }
}

std::optional<std::filesystem::path> GtkApp::app_log_dir() const { return framework::default_app_log_dir(); }

framework::Window* GtkApp::window(std::string_view label) {
  auto found = windows_.find(label);
  if (found == windows_.end() || !found->second->alive()) return nullptr;
  return found->second.get();
}

void GtkApp::exit(int code) {
  run_on_main_thread([weak = self_, code] {
    if (auto app = weak.lock()) app->quit_loop(code);
  });
}

void GtkApp::quit_loop(int code) {
  exit_code_ = code;
  if (gtk_main_level() > 0) {
    gtk_main_quit();
  } else {
    quit_requested_ = true;
  }
}

Status GtkApp::open_with_default_handler(const std::string& url_or_path) {
  if (url_or_path.empty()) return make_error("nothing to open");
  const std::string uri = has_uri_scheme(url_or_path) ? url_or_path : uri_for_local_path(url_or_path);
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error) == FALSE) {
    std::string text = error != nullptr ? error->message : "cannot open " + url_or_path;
    g_clear_error(&error);
    return make_error(std::move(text));
  }
  return {};
}

Result<GtkOverlayWindow*> GtkApp::build_window(const framework::WindowConfig& config) {
  const std::string label(config.label);
  if (window(label) != nullptr) return make_error(fmt::format("a window labelled {} exists", label));
  auto window = GtkOverlayWindow::create(*this, web_context_, config);
  if (!window) return window.error();
  auto* built = window.value().get();
  windows_[label] = std::move(window.value());
  return built;
}

TrayIndicator* GtkApp::tray_by_id(std::string_view id) {
  return tray_ != nullptr && tray_->id() == id ? tray_.get() : nullptr;
}

void GtkApp::window_closed(const std::string& /*label*/) {
  // Closing the last window ends the program, as the window manager's close
  // button would on any other platform.
  for (const auto& [label, window] : windows_) {
    if (window->alive()) return;
  }
  quit_loop(0);
}

void GtkApp::run_setup() {
  if (!setup_) return;
  auto setup = std::move(setup_);
  if (auto status = setup(*this); !status) {
    fmt::print(stderr, "Failed to setup app: {}\n", status.error().text);
    std::fflush(stderr);
    quit_loop(kUnrecoverableExitCode);
  }
}

int GtkApp::run_event_loop(SetupHook setup) {
  setup_ = std::move(setup);
  g_idle_add_full(G_PRIORITY_HIGH, run_setup_once, this, nullptr);
  g_unix_signal_add(SIGTERM, exit_on_termination_signal, this);
  g_unix_signal_add(SIGINT, exit_on_termination_signal, this);
  if (!quit_requested_) gtk_main();
  return exit_code_;
}

}  // namespace vantorell::gtk

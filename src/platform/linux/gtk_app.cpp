/*
 * Implements the framework's backend calls with GTK, GIO and WebKitGTK: the main loop, windows,
 * the tray icon, opening links and files, and the file question. GtkApp::create first routes the
 * log and makes the storage folders private, then builds the web context, and only then starts the
 * framework, because create_window_impl hands that context to the windows. run_impl and quit_impl
 * share quit_requested_, which carries a quit that comes before the loop runs over to run_impl.
 */
#include "platform/linux/gtk_app.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/log/guard.hpp"
#include "core/framework/paths.hpp"
#include "core/ipc/call.hpp"
#include "core/os/os.hpp"
#include "platform/linux/asset_scheme.hpp"
#include "platform/linux/automation.hpp"
#include "platform/linux/file_consent_dialog.hpp"
#include "platform/linux/glib_log.hpp"
#include "platform/linux/main_thread.hpp"
#include "platform/linux/overlay_window.hpp"
#include "platform/linux/pixbuf.hpp"

namespace vantorell::gtk {

namespace {

// Empty for an unknown base; joining the identifier to an empty base would give a path relative to
// the current directory.
std::filesystem::path user_folder(const char* base, const std::string& identifier) {
  if (base == nullptr || *base == '\0') return {};
  return std::filesystem::path(base) / identifier;
}

// The web view keeps the user's sign-in (its access and refresh tokens) in
// these folders. WebKit's own processes create what is in them and inherit
// the process's file-creation mask, so the mask makes every later file 0600
// and folder 0700; what an earlier version left open is closed here.
void keep_private(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  (void)os::make_private_dir(folder);
  std::error_code ec;
  // An error in the walk itself sets ec and ends it, while an error on one entry only skips that
  // entry.
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    // This reads the link itself, not its target, and the type test below passes over links, so a
    // file elsewhere that is linked from here keeps its mode.
    const fs::file_status status = it->symlink_status(kind_ec);
    if (kind_ec) continue;
    const auto open_bits = fs::perms::group_all | fs::perms::others_all;
    if ((status.permissions() & open_bits) == fs::perms::none) continue;
    if (status.type() == fs::file_type::regular || status.type() == fs::file_type::directory) {
      std::error_code chmod_ec;
      // Only the group and other bits go: 0644 becomes 0600 and 0755 becomes 0700.
      fs::permissions(it->path(), open_bits, fs::perm_options::remove, chmod_ec);
    }
  }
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

// GLib calls this from the main loop, not inside the signal handler, so it may allocate and log.
// The source stays installed because run_impl removes it by its id afterwards.
gboolean exit_on_termination_signal(gpointer app) {
  auto* owner = static_cast<GtkApp*>(app);
  (void)log::run_guarded("[gtk] termination signal", [owner] { owner->exit(0); }, &owner->logger());
  return G_SOURCE_CONTINUE;
}

}  // namespace

Result<std::shared_ptr<GtkApp>> GtkApp::create(const framework::AppContext& context) {
  std::shared_ptr<GtkApp> app(new GtkApp(std::string(context.identifier)));
  // GTK's, WebKit's and the tray library's warnings belong in the day's log.
  route_glib_log_to(app->shared_logger());
  const auto data = framework::user_data_dir();
  const auto data_dir = data ? *data / app->identifier_ : std::filesystem::path{};
  const auto cache_dir = user_folder(g_get_user_cache_dir(), app->identifier_);
  // Fails before either folder is touched or a web context exists; the destructor copes with the
  // null context.
  if (data_dir.empty() || cache_dir.empty()) return make_error("cannot resolve the user's data and cache folders");
  ::umask(077);
  keep_private(data_dir);
  keep_private(cache_dir);
  app->web_context_ = create_web_context(*app, data_dir, cache_dir);
  if (started_by_webdriver()) allow_automation(app->web_context_, context.product_name, context.version);
  app->start(context);
  return app;
}

GtkApp::GtkApp(std::string identifier) : identifier_(std::move(identifier)) {}

GtkApp::~GtkApp() {
  // The tray's callback captures this, so the tray goes first, while the rest of the object is
  // still whole.
  tray_.reset();
  if (web_context_ != nullptr) g_object_unref(web_context_);
}

void GtkApp::dispatch_impl(std::function<void()> task) { run_on_main_thread(std::move(task)); }

Result<std::unique_ptr<framework::Window>> GtkApp::create_window_impl(const framework::WindowConfig& config) {
  return std::unique_ptr<framework::Window>(GtkOverlayWindow::create(*this, web_context_, config));
}

Status GtkApp::create_tray_impl(const framework::TrayConfig& /*config*/, const framework::RawIcon& icon) {
  const auto icon_dir = user_folder(g_get_user_runtime_dir(), identifier_) / "tray";
  auto tray = TrayIndicator::create(
      identifier_, icon, icon_dir, [this](std::string_view item_id) { tray_menu_activated(item_id); },
      shared_logger());
  // On failure tray_ keeps what it held, and without a tray set_tray_menu_impl reports an error.
  if (!tray) return tray.error();
  tray_ = std::move(tray.value());
  return {};
}

Status GtkApp::set_tray_menu_impl(const std::vector<framework::TrayMenuItem>& items) {
  if (tray_ == nullptr) return make_error("no tray icon");
  return tray_->set_menu(items);
}

void GtkApp::set_default_window_icon_impl(const framework::RawIcon& icon) {
  if (GdkPixbuf* pixbuf = pixbuf_from_raw_icon(icon); pixbuf != nullptr) {
    gtk_window_set_default_icon(pixbuf);
    // GTK holds its own reference to the default icon.
    g_object_unref(pixbuf);
  }
}

Status GtkApp::open_impl(const std::string& url_or_path) {
  const std::string uri = has_uri_scheme(url_or_path) ? url_or_path : uri_for_local_path(url_or_path);
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error) == FALSE) {
    // The message is copied, since g_clear_error frees it.
    std::string text = error != nullptr ? error->message : "cannot open " + url_or_path;
    g_clear_error(&error);
    return make_error(std::move(text));
  }
  return {};
}

void GtkApp::run_impl() {
  const guint term = g_unix_signal_add(SIGTERM, exit_on_termination_signal, this);
  const guint interrupt = g_unix_signal_add(SIGINT, exit_on_termination_signal, this);
  // The loop is skipped if a quit came first; otherwise nothing would be left to end it. The
  // signal sources exist only for the length of this call.
  if (!quit_requested_) gtk_main();
  g_source_remove(term);
  g_source_remove(interrupt);
}

void GtkApp::quit_impl(int /*code*/) {
  if (gtk_main_level() > 0) {
    gtk_main_quit();
  } else {
    // gtk_main_quit needs a running loop, so an early quit is remembered for run_impl instead.
    quit_requested_ = true;
  }
}

void GtkApp::ask_to_read_file_impl(const std::string& path, std::function<void(bool)> answer) {
  // The cast gives null when there is no main window or it is of another type; the dialog then
  // opens without a parent.
  auto* overlay = dynamic_cast<GtkOverlayWindow*>(window(ipc::kMainWindowLabel));
  ask_user_to_read_file(overlay != nullptr ? overlay->toplevel() : nullptr, path, std::move(answer));
}

}  // namespace vantorell::gtk

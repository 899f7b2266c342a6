/*
 * Puts an icon with a menu in the Linux system tray. Creation writes the image to a PNG file
 * first, then gives its path to an app indicator and activates it. Menus are set separately and
 * can be replaced: each widget carries its item's id, and activation reads that id back and passes
 * it to the stored handler. The object holds one reference to the indicator and one to the current
 * menu.
 */
#include "platform/linux/tray_indicator.hpp"

#include <glib/gstdio.h>
#include <libayatana-appindicator/app-indicator.h>

#include "core/log/guard.hpp"
#include "platform/linux/pixbuf.hpp"

namespace vantorell::gtk {

namespace {

constexpr const char* kItemIdKey = "vantorell-tray-item-id";

Status write_icon_png(const framework::RawIcon& icon, const std::filesystem::path& file) {
  // An existing folder passes and keeps its mode; 0700 applies only to folders made here.
  if (g_mkdir_with_parents(file.parent_path().c_str(), 0700) != 0) {
    return make_error("cannot create the tray icon folder " + file.parent_path().string());
  }
  GdkPixbuf* pixbuf = pixbuf_from_raw_icon(icon);
  if (pixbuf == nullptr) return make_error("the tray icon image is empty");
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (saved == FALSE) {
    // The message is copied before g_clear_error frees it.
    std::string text = error != nullptr ? error->message : "cannot write the tray icon";
    g_clear_error(&error);
    return make_error(std::move(text));
  }
  return {};
}

GtkWidget* new_menu_item(const framework::TrayMenuItem& item) {
  GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
  // The widget owns this copy of the id and frees it, so the item list need not outlive set_menu.
  g_object_set_data_full(G_OBJECT(widget), kItemIdKey, g_strdup(item.id.c_str()), g_free);
  return widget;
}

}  // namespace

std::filesystem::path tray_icon_file(const std::filesystem::path& icon_dir) { return icon_dir / "tray-icon.png"; }

Result<std::unique_ptr<TrayIndicator>> TrayIndicator::create(const std::string& app_id,
                                                             const framework::RawIcon& icon,
                                                             const std::filesystem::path& icon_dir,
                                                             MenuHandler on_menu, log::LoggerPtr logger) {
  const auto file = tray_icon_file(icon_dir);
  // A failed write returns before any indicator exists, so there is nothing to release.
  if (auto written = write_icon_png(icon, file); !written) return written.error();
  // The icon goes in by its full path, with no icon theme folder: the
  // indicator's fallback for a system without a tray host reads past the
  // end of the theme's search-path list when it is given a folder.
  AppIndicator* indicator =
      app_indicator_new(app_id.c_str(), file.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator == nullptr) return make_error("cannot create the tray icon");
  // A new indicator starts passive, which keeps it hidden.
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<TrayIndicator>(new TrayIndicator(indicator, std::move(on_menu), std::move(logger)));
}

TrayIndicator::TrayIndicator(AppIndicator* indicator, MenuHandler on_menu, log::LoggerPtr logger)
    : indicator_(indicator), on_menu_(std::move(on_menu)), logger_(std::move(logger)) {}

TrayIndicator::~TrayIndicator() {
  if (menu_ != nullptr) g_object_unref(menu_);
  g_object_unref(indicator_);
}

Status TrayIndicator::set_menu(const std::vector<framework::TrayMenuItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* widget = new_menu_item(item);
    // The signal keeps this raw pointer, so the object must stay at one address; create hands it
    // out by unique_ptr.
    g_signal_connect(widget, "activate", G_CALLBACK(on_item_activated), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);
  if (menu_ != nullptr) g_object_unref(menu_);
  // A new menu has only a floating reference; sinking it makes menu_ an owner, balanced by the
  // unref on replacement or destruction.
  menu_ = GTK_WIDGET(g_object_ref_sink(menu));
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  return {};
}

void TrayIndicator::on_item_activated(GtkMenuItem* item, gpointer self) {
  auto* tray = static_cast<TrayIndicator*>(self);
  const auto* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
  // An empty id still reaches the handler; only a missing one, or an unset handler, stops here.
  if (item_id == nullptr || !tray->on_menu_) return;
  (void)log::run_guarded("[gtk] tray menu", [&] { tray->on_menu_(item_id); }, tray->logger_.get());
}

}  // namespace vantorell::gtk

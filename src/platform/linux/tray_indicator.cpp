#include "platform/linux/tray_indicator.hpp"

#include <glib/gstdio.h>
#include <libayatana-appindicator/app-indicator.h>

#include "platform/linux/pixbuf.hpp"

namespace vantorell::gtk {

namespace {

constexpr const char* kItemIdKey = "vantorell-tray-item-id";
constexpr const char* kIconName = "vantorell-tray";

Status write_icon_png(const framework::RawIcon& icon, const std::filesystem::path& icon_dir) {
  if (g_mkdir_with_parents(icon_dir.c_str(), 0700) != 0) {
    return make_error("cannot create the tray icon folder " + icon_dir.string());
  }
  GdkPixbuf* pixbuf = pixbuf_from_raw_icon(icon);
  if (pixbuf == nullptr) return make_error("the tray icon image is empty");
  const auto file = icon_dir / (std::string(kIconName) + ".png");
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (saved == FALSE) {
    std::string text = error != nullptr ? error->message : "cannot write the tray icon";
    g_clear_error(&error);
    return make_error(std::move(text));
  }
  return {};
}

}  // namespace

GtkWidget* new_tray_menu_item(const char* id, const char* text) {
  GtkWidget* item = gtk_menu_item_new_with_label(text);
  g_object_set_data_full(G_OBJECT(item), kItemIdKey, g_strdup(id), g_free);
  return item;
}

const char* tray_menu_item_id(GtkWidget* item) {
  return static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
}

Result<std::unique_ptr<TrayIndicator>> TrayIndicator::create(
    std::string id, std::string app_id, const framework::RawIcon& icon,
    const std::filesystem::path& icon_dir) {
  if (auto written = write_icon_png(icon, icon_dir); !written) return written.error();
  AppIndicator* indicator = app_indicator_new_with_path(
      app_id.c_str(), kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir.c_str());
  if (indicator == nullptr) return make_error("cannot create the tray icon");
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<TrayIndicator>(new TrayIndicator(std::move(id), indicator));
}

TrayIndicator::TrayIndicator(std::string id, AppIndicator* indicator)
    : id_(std::move(id)), indicator_(indicator) {}

TrayIndicator::~TrayIndicator() {
  if (menu_ != nullptr) g_object_unref(menu_);
  g_object_unref(indicator_);
}

Status TrayIndicator::set_menu(GtkWidget* menu) {
  if (menu == nullptr || !GTK_IS_MENU(menu)) return make_error("the tray menu is not a menu");
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* child = children; child != nullptr; child = child->next) {
    auto* item = static_cast<GtkWidget*>(child->data);
    if (GTK_IS_MENU_ITEM(item) && tray_menu_item_id(item) != nullptr) {
      g_signal_connect(item, "activate", G_CALLBACK(on_item_activated), this);
    }
  }
  g_list_free(children);
  gtk_widget_show_all(menu);
  if (menu_ != nullptr) g_object_unref(menu_);
  menu_ = GTK_WIDGET(g_object_ref_sink(menu));
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  return {};
}

void TrayIndicator::on_item_activated(GtkMenuItem* item, gpointer self) {
  auto* tray = static_cast<TrayIndicator*>(self);
  const char* item_id = tray_menu_item_id(GTK_WIDGET(item));
  if (tray->menu_handler_ && item_id != nullptr) tray->menu_handler_(item_id);
}

}  // namespace vantorell::gtk

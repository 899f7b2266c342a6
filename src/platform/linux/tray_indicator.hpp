#pragma once
// The tray icon on Linux: a StatusNotifierItem through libayatana-appindicator.
// Its hosts show the menu on a click and deliver only menu activations, so
// the icon-event handler is kept for completeness but has no source here.
#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/framework/assets.hpp"
#include "core/framework/tray.hpp"
#include "core/result.hpp"

typedef struct _AppIndicator AppIndicator;

namespace vantorell::gtk {

// A menu item that remembers the id it reports when activated.
GtkWidget* new_tray_menu_item(const char* id, const char* text);
// The id given to new_tray_menu_item, or null for another widget.
const char* tray_menu_item_id(GtkWidget* item);

class TrayIndicator {
 public:
  using MenuHandler = std::function<void(std::string_view item_id)>;
  using IconHandler = std::function<void(const framework::TrayIconEvent&)>;

  // Writes `icon` as a PNG into `icon_dir` (appindicator takes icons by name
  // from a folder, not from memory) and creates the indicator.
  static Result<std::unique_ptr<TrayIndicator>> create(std::string id, std::string app_id,
                                                       const framework::RawIcon& icon,
                                                       const std::filesystem::path& icon_dir);
  ~TrayIndicator();
  TrayIndicator(const TrayIndicator&) = delete;
  TrayIndicator& operator=(const TrayIndicator&) = delete;

  const std::string& id() const { return id_; }

  // Takes ownership of `menu` and routes its items' activations to the
  // menu handler.
  Status set_menu(GtkWidget* menu);
  void on_menu_event(MenuHandler handler) { menu_handler_ = std::move(handler); }
  void on_icon_event(IconHandler handler) { icon_handler_ = std::move(handler); }

 private:
  TrayIndicator(std::string id, AppIndicator* indicator);
  static void on_item_activated(GtkMenuItem* item, gpointer self);

  std::string id_;
  AppIndicator* indicator_;
  GtkWidget* menu_ = nullptr;
  MenuHandler menu_handler_;
  IconHandler icon_handler_;
};

}  // namespace vantorell::gtk

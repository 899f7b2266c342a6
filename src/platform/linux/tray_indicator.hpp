#pragma once
// The tray icon on Linux: a StatusNotifierItem through libayatana-appindicator.
// Its hosts show the menu on a click and deliver only menu activations, so
// icon events have no source here.
#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/framework/assets.hpp"
#include "core/framework/tray.hpp"
#include "core/log/log.hpp"
#include "core/result.hpp"

typedef struct _AppIndicator AppIndicator;

namespace vantorell::gtk {

class TrayIndicator {
 public:
  using MenuHandler = std::function<void(std::string_view item_id)>;

  // Writes `icon` as a PNG file into `icon_dir` (the indicator takes its
  // image from a file, not from memory) and creates the indicator with that
  // file's full path as its icon, and no icon theme folder of its own. A
  // menu handler's failure goes to `logger`.
  static Result<std::unique_ptr<TrayIndicator>> create(const std::string& app_id, const framework::RawIcon& icon,
                                                       const std::filesystem::path& icon_dir, MenuHandler on_menu,
                                                       log::LoggerPtr logger);
  ~TrayIndicator();
  TrayIndicator(const TrayIndicator&) = delete;
  TrayIndicator& operator=(const TrayIndicator&) = delete;

  // Replaces the menu; each item reports its id to the menu handler.
  Status set_menu(const std::vector<framework::TrayMenuItem>& items);

 private:
  TrayIndicator(AppIndicator* indicator, MenuHandler on_menu, log::LoggerPtr logger);
  static void on_item_activated(GtkMenuItem* item, gpointer self);

  AppIndicator* indicator_;
  GtkWidget* menu_ = nullptr;
  MenuHandler on_menu_;
  log::LoggerPtr logger_;
};

// The PNG file name the tray icon is written under in its folder.
std::filesystem::path tray_icon_file(const std::filesystem::path& icon_dir);

}  // namespace vantorell::gtk

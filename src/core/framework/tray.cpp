#include "core/framework/tray.hpp"

#include "core/framework/app.hpp"
#include "core/framework/invoke.hpp"

namespace vantorell::framework {
namespace {

void show_overlay(App& app) {
  Window* window = app.window(kMainWindowLabel);
  if (window == nullptr) return;
  // Failures to show or focus leave the window as it is; nothing to report.
  (void)window->show();
  (void)window->set_focus();
}

}  // namespace

std::vector<TrayMenuItem> tray_menu_items() {
  return {{kTrayShowId, kTrayShowText}, {kTrayQuitId, kTrayQuitText}};
}

void handle_tray_menu(App& app, std::string_view item_id) {
  if (item_id == kTrayShowId) {
    show_overlay(app);
  } else if (item_id == kTrayQuitId) {
    app.exit(0);
  }
}

void handle_tray_icon(App& app, const TrayIconEvent& event) {
  // A single click opens the menu (the tray host does that by itself).
  if (event.kind == TrayIconEventKind::DoubleClick) show_overlay(app);
}

}  // namespace vantorell::framework

#include "app/app.hpp"

#include "core/framework/tray.hpp"
#include "platform/linux/gtk_app.hpp"
#include "platform/linux/overlay_window.hpp"
#include "platform/linux/tray_indicator.hpp"

namespace vantorell::app {

namespace {

GtkWidget* build_tray_menu() {
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_shell_append(GTK_MENU_SHELL(menu),
                        gtk::new_tray_menu_item(framework::kTrayShowId, framework::kTrayShowText));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu),
                        gtk::new_tray_menu_item(framework::kTrayQuitId, framework::kTrayQuitText));
  return menu;
}

}  // namespace

Status setup_app(gtk::GtkApp& app) {
  auto window = app.build_window(app.context().overlay);
  if (!window) return window.error();

  // A system that cannot keep the window out of screen captures leaves it
  // visible there; that is not a setup failure.
  (void)gtk::protect_from_screen_capture(*window.value());

  GtkWidget* menu = build_tray_menu();
  gtk::TrayIndicator* tray = app.tray_by_id(app.context().tray.id);
  if (tray == nullptr) {
    g_object_ref_sink(menu);
    g_object_unref(menu);
    return {};
  }
  if (auto attached = tray->set_menu(menu); !attached) return attached.error();
  tray->on_menu_event([&app](std::string_view id) { framework::handle_tray_menu(app, id); });
  tray->on_icon_event(
      [&app](const framework::TrayIconEvent& event) { framework::handle_tray_icon(app, event); });
  return {};
}

}  // namespace vantorell::app

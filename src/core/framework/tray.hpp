#pragma once
// What the tray icon `main` does with its menu and its icon events. The
// backend delivers the events; the decisions live here.
#include <string>
#include <string_view>
#include <vector>

namespace vantorell::framework {

class App;

inline constexpr const char* kTrayId = "main";
inline constexpr const char* kTrayShowId = "show";
inline constexpr const char* kTrayShowText = "Show";
inline constexpr const char* kTrayQuitId = "quit";
inline constexpr const char* kTrayQuitText = "Quit";

enum class TrayIconEventKind { Click, DoubleClick, Enter, Move, Leave };

struct TrayIconEvent {
  TrayIconEventKind kind = TrayIconEventKind::Click;
  int button = 1;
  double x = 0;
  double y = 0;
};

// One enabled item of the tray menu, without a keyboard accelerator.
struct TrayMenuItem {
  std::string id;
  std::string text;
};

// "Show" and "Quit", in that order.
std::vector<TrayMenuItem> tray_menu_items();

void handle_tray_menu(App& app, std::string_view item_id);
void handle_tray_icon(App& app, const TrayIconEvent& event);

}  // namespace vantorell::framework

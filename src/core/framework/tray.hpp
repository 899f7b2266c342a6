#pragma once
// What the tray icon `main` does with its menu and its icon events. The
// backend delivers the events; the decisions live here.
#include <string_view>

#include "core/framework/app.hpp"

namespace vantorell::framework {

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

void handle_tray_menu(App& app, std::string_view item_id);
void handle_tray_icon(App& app, const TrayIconEvent& event);

}  // namespace vantorell::framework

#pragma once
// The built-in configuration of the program, built once at start-up.
#include <span>
#include <string_view>

#include "core/framework/assets.hpp"

namespace vantorell::framework {

inline constexpr std::string_view kProductName = "Vantorell";
inline constexpr std::string_view kVersion = "1.2.0";
inline constexpr std::string_view kIdentifier = "com.keltra.vantorell";
inline constexpr std::string_view kDescription = "Real-time AI meeting coach";
inline constexpr std::string_view kLowerName = "vantorell";

struct WindowConfig {
  std::string_view label;
  std::string_view page;  // key of the asset table
  std::string_view title;
  double width, height;  // inner size, logical pixels
  double x, y;           // position, logical pixels
  bool skip_taskbar, resizable, decorations, always_on_top, transparent;
  bool drag_drop_handler;  // the web view's own file-drop handling
};

struct TrayConfig {
  std::string_view id;
  bool menu_on_left_click;
};

struct AppContext {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  std::string_view description;
  WindowConfig overlay;
  TrayConfig tray;
  RawIcon window_icon;
  RawIcon tray_icon;
  std::span<const EmbeddedAsset> assets;
  std::span<const std::string_view> script_digests;
};

AppContext build_app_context();

// The exit code of a program whose context could not be built (an
// unrecoverable error).
inline constexpr int kContextFailureExitCode = 101;

// Builds the context on a thread of its own with an 8 MiB stack (the main
// thread's may be 1 MiB) and waits for it. When that thread cannot start, or
// the building fails, `report` gets one line saying so and the process ends
// at once with exit code 101.
AppContext build_app_context_on_own_thread(void (*report)(std::string_view line));

}  // namespace vantorell::framework

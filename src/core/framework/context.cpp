#include "core/framework/context.hpp"

namespace vantorell::framework {

AppContext build_app_context() {
  return AppContext{
      .product_name = kProductName,
      .version = kVersion,
      .identifier = kIdentifier,
      .description = kDescription,
      .overlay =
          WindowConfig{
              .label = "overlay",
              .page = "index.html",
              .title = kProductName,
              .width = 400,
              .height = 620,
              .x = 20,
              .y = 80,
              .skip_taskbar = true,
              .resizable = true,
              .decorations = false,
              .always_on_top = true,
              .transparent = true,
              .drag_drop_handler = false,
          },
      .tray = TrayConfig{.id = "main", .menu_on_left_click = true},
      .window_icon = default_window_icon(),
      .tray_icon = tray_icon(),
      .assets = asset_table(),
      .script_digests = script_digests(),
  };
}

}  // namespace vantorell::framework

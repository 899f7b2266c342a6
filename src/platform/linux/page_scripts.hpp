#pragma once
// The scripts that the native side puts into the application's own page
// before any of the page's scripts run.
#include <string_view>

namespace vantorell::gtk {

// Defines window.__VANTORELL_IPC__ (invoke, onEvent, deliver) on top of the
// "vantorell" script message handler.
std::string_view ipc_bridge_script();

// Sends external links (target "_blank", or Ctrl/Shift-clicked) to the
// system's default handler through "plugin:opener|open_url" instead of
// following them inside the window.
std::string_view link_opener_script();

}  // namespace vantorell::gtk

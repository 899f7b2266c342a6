#pragma once
// The application handle: what the program's core asks of the desktop
// framework. The GTK backend (src/platform/linux) and the headless backend
// (src/platform/fake) implement it; the core never includes a platform header.
#include <boost/json/value.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/framework/events.hpp"
#include "core/result.hpp"

namespace vantorell::framework {

// One top-level window. Calls come from the main thread (the event loop).
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status set_focus() = 0;
  virtual Status minimize() = 0;
  // Logical pixels (before the monitor's scale factor).
  virtual Status set_size(double width, double height) = 0;
  virtual Status start_dragging() = 0;
  virtual bool is_visible() const = 0;
};

class App {
 public:
  virtual ~App() = default;

  // Sends an event with its JSON payload to every listener of the
  // application. Safe from any thread; a failed delivery is ignored.
  virtual void emit(std::string_view event, const boost::json::value& payload) = 0;

  // The framework's per-user log folder
  // ($XDG_DATA_HOME/com.keltra.vantorell/logs), or nothing when the user's
  // data folder cannot be resolved.
  virtual std::optional<std::filesystem::path> app_log_dir() const = 0;

  // The window with this label, or null. Main thread only.
  virtual Window* window(std::string_view label) = 0;

  // Ends the event loop; the process exits with `code`.
  virtual void exit(int code) = 0;

  // Opens a URL or a local path with the system's default handler.
  virtual Status open_with_default_handler(const std::string& url_or_path) = 0;

  // The page's event subscriptions.
  EventRegistry& listeners() { return listeners_; }

 private:
  EventRegistry listeners_;
};

using AppHandle = std::shared_ptr<App>;

}  // namespace vantorell::framework

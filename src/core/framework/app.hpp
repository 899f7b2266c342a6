#pragma once
// The application: what the program's core asks of the desktop framework,
// and the framework's own portable logic. Each public operation is a plain
// member that does the portable part (the page bridge and its wire format,
// the navigation policy, the origin check, windows and tray from the
// configuration, "the last window closed ends the loop") and calls one
// protected `*_impl` for what only a backend can do. The GTK backend
// (src/platform/linux) and the headless backend (src/platform/fake) derive
// from it; the core never includes a platform header.
#include <boost/json/value.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/event_sink.hpp"
#include "core/framework/assets.hpp"
#include "core/framework/command.hpp"
#include "core/framework/context.hpp"
#include "core/framework/event_outbox.hpp"
#include "core/framework/events.hpp"
#include "core/framework/navigation.hpp"
#include "core/framework/tray.hpp"
#include "core/framework/user_consent.hpp"
#include "core/log/log.hpp"
#include "core/result.hpp"

namespace vantorell::framework {

// One top-level window with its web view. Calls come from the main thread
// (the event loop).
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
  // Keeps the window out of screen captures; a system without the means
  // answers an error, which callers may ignore.
  virtual Status set_content_protected(bool protect) = 0;
  // Events for this window's page wait in the application's outbox
  // (App::hand_over_events): the backend hands them over in one batch now,
  // or as soon as its channel to the page can take them.
  virtual void events_waiting() = 0;
};

// Delivers the reply text of one page call to the page. The bridge calls it
// exactly once, on the main thread.
using PageReplySink = std::function<void(const std::string& reply_text)>;

class App : public EventSink, public std::enable_shared_from_this<App> {
 public:
  App();
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- events -------------------------------------------------------------
  // Sends an event with its JSON payload to every listener of the
  // application. Safe from any thread; a failed delivery is ignored. A name
  // outside the page's event map is refused (see refuse_unknown_event).
  void emit(std::string_view event, const boost::json::value& payload) final;
  // The page's event subscriptions.
  EventRegistry& listeners() { return listeners_; }
  // Hands the oldest events waiting for the page of the window `label` to
  // `send` as one batch (see event_outbox.hpp), then sends the answers to
  // page calls that waited behind them; what came after those answers waits
  // for the next call. False, with nothing sent to `send`, when no events
  // wait or there is no such window. Main thread.
  using BatchSender = std::function<void(const std::string& batch)>;
  bool hand_over_events(std::string_view label, const BatchSender& send);

  // ---- the log ---------------------------------------------------------------
  // The application's logger: its lines go to the standard error stream,
  // to this application's "debug-log" event and to the day's file in
  // app_log_dir() (resolved at its first use).
  log::Logger& logger() { return logger_; }
  // A share of the same logger for what may outlive this application (a
  // main-thread task, a page call's answer, a window's or the tray's system
  // callbacks): once the application is gone, its lines still reach the
  // console and the day's file, and no longer the window.
  log::LoggerPtr shared_logger() const;

  // ---- folders and the system ---------------------------------------------
  // The framework's per-user log folder
  // ($XDG_DATA_HOME/com.keltra.vantorell/logs), or nothing when the user's
  // data folder cannot be resolved.
  std::optional<std::filesystem::path> app_log_dir() const { return app_log_dir_impl(); }
  // Opens a URL or a local path with the system's default handler.
  Status open_with_default_handler(const std::string& url_or_path);

  // ---- the coaching service -------------------------------------------------
  // The service addresses the page was built to talk to (the ones its
  // content security policy allows): uploads go to their origins only.
  std::vector<std::string> service_addresses() const { return service_addresses_impl(); }

  // ---- the application's own origin ----------------------------------------
  // "scheme://host[:port]" that the backend serves the embedded assets
  // under; only pages of this origin are the application's own.
  std::string origin() const { return origin_impl(); }
  bool is_own_origin(std::string_view origin) const { return origin == this->origin(); }
  // The address of a page of the asset table ("index.html").
  std::string page_url(std::string_view page) const;
  // The asset that a request for `uri` is answered with: only addresses of
  // the application's own origin find anything.
  std::optional<Asset> asset_for(std::string_view uri) const;
  // Where the page may go (see navigation.hpp).
  NavigationVerdict judge_navigation(std::string_view uri, bool user_gesture) const;

  // ---- windows (main thread) -----------------------------------------------
  // Creates and shows a window; an empty or taken label, or a size that is
  // not positive, is an error.
  Result<Window*> create_window(const WindowConfig& config);
  // The open window with this label, or null.
  Window* window(std::string_view label);
  // The backend reports a window that the system closed; once none is open,
  // the event loop ends with code 0.
  void window_closed(std::string_view label);
  // A window started showing a new document: the old one's subscriptions
  // and the events still waiting for it are gone with it.
  void page_loaded(std::string_view label);

  // ---- tray (main thread) --------------------------------------------------
  // Creates the tray icon of the configuration. A failure leaves the program
  // without a tray icon, as when none is configured.
  Status create_tray(const TrayConfig& config, const RawIcon& icon);
  bool has_tray(std::string_view id) const { return !tray_id_.empty() && tray_id_ == id; }
  Status set_tray_menu(std::string_view tray_id, const std::vector<TrayMenuItem>& items);
  using TrayMenuHandler = std::function<void(App&, std::string_view item_id)>;
  using TrayIconHandler = std::function<void(App&, const TrayIconEvent&)>;
  void on_tray_menu(TrayMenuHandler handler) { tray_menu_handler_ = std::move(handler); }
  void on_tray_icon(TrayIconHandler handler) { tray_icon_handler_ = std::move(handler); }
  // The backend reports the user's choice in the tray menu and the icon's
  // own events.
  void tray_menu_activated(std::string_view item_id);
  void tray_icon_event(const TrayIconEvent& event);

  // ---- the user's say (see user_consent.hpp) -------------------------------
  // The backend reports a mouse button or key press that the windowing
  // system delivered to a window. Main thread.
  void user_pressed() { recent_press_.record(ConsentClock::now()); }
  // The backend reports the local paths of files the user dropped on a
  // window, before the page gets the drop. Main thread.
  void files_dropped(const std::vector<std::string>& paths) { dropped_files_.record(paths, ConsentClock::now()); }
  // Whether a press of the user's in the window came just now; the press is
  // spent. Any thread.
  bool take_user_press() { return take_user_press_impl(); }
  // Whether the page may read the file at `path`: yes once for a path the
  // user dropped on the window; otherwise the backend asks the user, one
  // question at a time (a request while one is open is answered Busy).
  // `answer` runs once, on the main thread. Any thread.
  using FileConsentAnswer = std::function<void(FileConsent)>;
  void ask_to_read_file(std::string path, FileConsentAnswer answer);

  // ---- the program's setup from its configuration --------------------------
  // The start: the default window icon and the tray icon of the
  // configuration (a tray that cannot be made is logged and left out).
  void start(const AppContext& context);
  // The window "overlay" with its screen-capture protection, then the tray
  // icon's Show/Quit menu and handlers. A failure is the setup error.
  Status setup_from_config(const AppContext& context);

  // ---- the event loop --------------------------------------------------------
  using SetupHook = std::function<Status(App&)>;
  // Runs `setup` once the loop is ready, then the loop until exit() or the
  // last window closes; returns the exit code. A setup error ends the
  // program: "Failed to setup app: {}" and the unrecoverable code 101.
  int run(SetupHook setup);
  // Ends the event loop; the process exits with `code`. Any thread.
  void exit(int code);
  // Runs `task` on the main thread at a later turn of the loop, in the
  // order tasks were queued. Any thread. An exception that escapes `task`
  // is logged ("[app] main-thread task failed: ...") and goes no further.
  void dispatch(std::function<void()> task);

  // ---- the program's commands ------------------------------------------------
  // Installs the handler of the program's own commands; set it before the
  // first call. Without one, every program command is unknown.
  void set_command_handler(CommandHandler handler) { command_handler_ = std::move(handler); }
  const CommandHandler& command_handler() const { return command_handler_; }

  // ---- the page bridge -------------------------------------------------------
  // One message of the page's bridge script ({"cmd", "args"} as JSON) from
  // the page at `page_uri` in the window `window_label`. The reply goes to
  // `sink` exactly once, on the main thread, whatever the command does
  // (answers, fails, throws or drops its responder), and never before the
  // events emitted before it reached that window's page. A call that finds
  // kMaxWaitingCalls of its window's calls waiting is answered at once with
  // kTooManyCallsText and runs nothing.
  void on_page_message(std::string_view window_label, std::string_view page_uri,
                       std::string_view message, PageReplySink sink);

 protected:
  // The folder app_log_dir() reports; the default asks the platform.
  virtual std::optional<std::filesystem::path> app_log_dir_impl() const;
  virtual std::string origin_impl() const;
  // The default is the asset table's list.
  virtual std::vector<std::string> service_addresses_impl() const;
  // `task` comes guarded by dispatch(): it never throws.
  virtual void dispatch_impl(std::function<void()> task) = 0;
  virtual Result<std::unique_ptr<Window>> create_window_impl(const WindowConfig& config) = 0;
  virtual Status create_tray_impl(const TrayConfig& config, const RawIcon& icon) = 0;
  virtual Status set_tray_menu_impl(const std::vector<TrayMenuItem>& items) = 0;
  virtual void set_default_window_icon_impl(const RawIcon& icon) = 0;
  virtual Status open_impl(const std::string& url_or_path) = 0;
  // Runs the loop until quit_impl; main thread.
  virtual void run_impl() = 0;
  // Ends the running loop; called on the main thread.
  virtual void quit_impl(int code) = 0;
  // The default takes the press that the backend reported (user_pressed).
  virtual bool take_user_press_impl() { return recent_press_.take(ConsentClock::now()); }
  // Shows the user `path` and asks whether the page may read that file;
  // calls `answer` once, on the main thread, unless the application ends
  // first. The default, for a backend that cannot ask, refuses.
  virtual void ask_to_read_file_impl(const std::string& path, std::function<void(bool allowed)> answer);
  // Sees every emitted event, on the emitting thread, before delivery (the
  // headless backend records them). The default does nothing.
  virtual void emitted_impl(std::string_view event, const boost::json::value& payload);

 private:
  struct WindowSlot {
    std::unique_ptr<Window> window;
    bool open = true;
    // Behind a pointer: the outbox's lock cannot move with the slot.
    std::unique_ptr<EventOutbox> outbox = std::make_unique<EventOutbox>();
  };
  class LogLink;
  struct SharedLog;

  void deliver_event(const std::string& event, const boost::json::value& payload);
  EventOutbox* outbox_of(std::string_view label);
  void run_setup(const SetupHook& setup);
  // Queues `task` to run on the main thread only while this application
  // still exists.
  void post(std::function<void()> task);

  EventRegistry listeners_;
  // Shared with whatever may log after this application is gone; its link
  // to the application is cut when the application ends.
  std::shared_ptr<SharedLog> log_;
  log::Logger& logger_;  // log_'s
  CommandHandler command_handler_;
  std::map<std::string, WindowSlot, std::less<>> windows_;
  std::string tray_id_;
  TrayMenuHandler tray_menu_handler_;
  TrayIconHandler tray_icon_handler_;
  int exit_code_ = 0;
  RecentPress recent_press_;
  DroppedFiles dropped_files_;
  // A question to the user about a file is open.
  std::atomic<bool> asking_to_read_file_{false};
  // The first page call has been traced (see ipc_trace.hpp).
  std::atomic<bool> page_script_traced_{false};
  // Tasks queued for the main thread hold a weak reference to this token,
  // so that one that runs after the application is gone does nothing.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// A share of the application's logger that keeps the application alive, for
// the threads and tasks that log after their caller has returned.
inline log::LoggerPtr logger_of(const AppHandle& app) {
  if (!app) return nullptr;
  return log::LoggerPtr(app, &app->logger());
}

}  // namespace vantorell::framework

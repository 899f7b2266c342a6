#include "core/framework/app.hpp"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "core/framework/bridge.hpp"
#include "core/log/guard.hpp"
#include "core/framework/invoke.hpp"
#include "core/framework/ipc_trace.hpp"
#include "core/framework/paths.hpp"
#include "core/ipc/event_names.hpp"

namespace vantorell::framework {

namespace {

// A setup failure is unrecoverable; the program ends as after any other
// unrecoverable error.
constexpr int kUnrecoverableExitCode = 101;

// One page call waiting for its answer. Whoever answers first wins; a call
// whose responder is dropped unanswered (a task that ended without
// answering) still gets an answer, so that the page never waits for ever.
// The sink runs on the main thread, where the backend's reply object lives.
class PendingCall {
 public:
  PendingCall(App& app, std::weak_ptr<int> app_alive, std::string command, PageReplySink sink)
      : app_(app),
        app_alive_(std::move(app_alive)),
        logger_(app.shared_logger()),
        command_(std::move(command)),
        sink_(std::move(sink)) {}
  ~PendingCall() {
    if (!answered_.load()) answer(Error{kUnansweredText});
  }
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  void answer(const Result<boost::json::value>& result) noexcept {
    if (answered_.exchange(true)) return;
    const auto failure = log::run_guarded("[ipc] answering " + command_, [&] {
      std::string text = reply_text(result);
      std::optional<Error> error;
      if (!result.ok()) error = result.error();
      deliver(std::move(text), std::move(error));
    }, logger_.get());
    if (failure) {
      // The answer itself could not be made (no memory for its text):
      // still answer, with the reason.
      (void)log::run_guarded("[ipc] answering " + command_,
                             [&] { deliver(reply_text(Error{*failure}), Error{*failure}); }, logger_.get());
    }
  }

 private:
  void deliver(std::string text, std::optional<Error> error) {
    if (app_alive_.expired()) return;
    app_.dispatch([logger = logger_, sink = std::move(sink_), command = command_, text = std::move(text),
                   error = std::move(error)] {
      trace_answer(*logger, command, error ? &*error : nullptr);
      sink(text);
    });
  }

  App& app_;
  std::weak_ptr<int> app_alive_;
  // The answer may come after the application is gone.
  log::LoggerPtr logger_;
  std::string command_;
  PageReplySink sink_;
  std::atomic<bool> answered_{false};
};

}  // namespace

// The window end of the application's logger and the folder it asks for:
// the application while it exists; after it, the lines reach the console
// and the file only.
class App::LogLink final : public EventSink {
 public:
  explicit LogLink(App& app) : app_(&app) {}

  void emit(std::string_view name, const boost::json::value& payload) override {
    const std::lock_guard lock(mutex_);
    if (app_ != nullptr) app_->emit(name, payload);
  }

  std::optional<std::filesystem::path> folder() {
    const std::lock_guard lock(mutex_);
    return app_ != nullptr ? app_->app_log_dir() : default_app_log_dir();
  }

  // Waits for a line on its way to the application.
  void cut() {
    const std::lock_guard lock(mutex_);
    app_ = nullptr;
  }

 private:
  // Recursive: the application's emit may itself log (an unknown event).
  std::recursive_mutex mutex_;
  App* app_;
};

struct App::SharedLog {
  explicit SharedLog(App& app) : link(app), logger(link, [this] { return link.folder(); }) {}
  LogLink link;
  log::Logger logger;
};

App::App() : log_(std::make_shared<SharedLog>(*this)), logger_(log_->logger) {}

App::~App() {
  log_->link.cut();
  alive_.reset();
}

log::LoggerPtr App::shared_logger() const { return {log_, &log_->logger}; }

// ---- events -------------------------------------------------------------

void App::emit(std::string_view event, const boost::json::value& payload) {
  if (!ipc::is_event_name(event)) {
    refuse_unknown_event(event, &logger());
    return;
  }
  emitted_impl(event, payload);
  if (!listeners().is_listened(event)) return;
  post([this, name = std::string(event), payload] { deliver_event(name, payload); });
}

void App::deliver_event(const std::string& event, const boost::json::value& payload) {
  // The page may have dropped the subscription (or been reloaded) while the
  // event waited for the main thread.
  if (!listeners().is_listened(event)) return;
  for (auto& [label, slot] : windows_) {
    if (!slot.open) continue;
    // Said once per episode: the line's own "debug-log" event only joins the
    // full queue, and cannot report again before the page takes a batch.
    if (slot.outbox->push(event, payload)) {
      logger_.write(fmt::format("[ipc] the page of {} takes no events: the oldest are dropped", label));
    }
    slot.window->events_waiting();
  }
}

EventOutbox* App::outbox_of(std::string_view label) {
  auto found = windows_.find(label);
  if (found == windows_.end() || !found->second.open) return nullptr;
  return found->second.outbox.get();
}

bool App::hand_over_events(std::string_view label, const BatchSender& send) {
  EventOutbox* outbox = outbox_of(label);
  if (outbox == nullptr) return false;
  for (;;) {
    auto batch = outbox->take_batch();
    if (!batch) return false;
    // Only a queue that lost its oldest events can start with an answer.
    const bool has_events = !batch->text.empty();
    if (has_events) send(batch->text);
    for (auto& answer : batch->answers_after) answer();
    if (has_events) return true;
  }
}

void App::emitted_impl(std::string_view /*event*/, const boost::json::value& /*payload*/) {}

// ---- folders and the system ---------------------------------------------

std::optional<std::filesystem::path> App::app_log_dir_impl() const { return default_app_log_dir(); }

Status App::open_with_default_handler(const std::string& url_or_path) {
  if (url_or_path.empty()) return make_error("nothing to open");
  return open_impl(url_or_path);
}

// ---- origin -------------------------------------------------------------

std::string App::origin_impl() const { return kAppOrigin; }

std::vector<std::string> App::service_addresses_impl() const {
  const auto table = framework::service_addresses();
  return {table.begin(), table.end()};
}

std::string App::page_url(std::string_view page) const {
  std::string url = origin();
  if (page.empty() || page.front() != '/') url += '/';
  url.append(page);
  return url;
}

std::optional<Asset> App::asset_for(std::string_view uri) const {
  auto key = asset_key_for(uri, origin());
  if (!key) return std::nullopt;
  return load_asset(*key);
}

NavigationVerdict App::judge_navigation(std::string_view uri, bool user_gesture) const {
  return framework::judge_navigation(uri, user_gesture, origin(), [](std::string_view key) {
    return has_asset(key) && media_type_for(key) == "text/html";
  });
}

// ---- windows ------------------------------------------------------------

Result<Window*> App::create_window(const WindowConfig& config) {
  if (config.label.empty()) return make_error("a window needs a label");
  if (!(config.width > 0 && config.height > 0)) return make_error("invalid window size");
  if (window(config.label) != nullptr) {
    return make_error(fmt::format("a window labelled {} exists", config.label));
  }
  auto created = create_window_impl(config);
  if (!created) return created.error();
  Window* window = created.value().get();
  windows_.insert_or_assign(std::string(config.label), WindowSlot{std::move(created.value()), true});
  return window;
}

Window* App::window(std::string_view label) {
  auto found = windows_.find(label);
  if (found == windows_.end() || !found->second.open) return nullptr;
  return found->second.window.get();
}

void App::window_closed(std::string_view label) {
  auto found = windows_.find(label);
  if (found != windows_.end()) {
    found->second.open = false;
    // Every call is answered, even one the closed window will not see.
    for (auto& answer : found->second.outbox->clear()) answer();
  }
  // Closing the last window ends the program, as the window manager's close
  // button would on any platform.
  for (const auto& [name, slot] : windows_) {
    if (slot.open) return;
  }
  exit(0);
}

void App::page_loaded(std::string_view label) {
  // One page for the whole application: a new document knows nothing of the
  // old one's subscriptions.
  listeners().clear();
  if (auto found = windows_.find(label); found != windows_.end()) {
    for (auto& answer : found->second.outbox->clear()) answer();
  }
}

// ---- tray ---------------------------------------------------------------

Status App::create_tray(const TrayConfig& config, const RawIcon& icon) {
  if (config.id.empty()) return make_error("no tray icon is configured");
  if (auto created = create_tray_impl(config, icon); !created) return created;
  tray_id_ = std::string(config.id);
  return {};
}

Status App::set_tray_menu(std::string_view tray_id, const std::vector<TrayMenuItem>& items) {
  if (!has_tray(tray_id)) return make_error(fmt::format("no tray icon {}", tray_id));
  return set_tray_menu_impl(items);
}

void App::tray_menu_activated(std::string_view item_id) {
  if (tray_menu_handler_) tray_menu_handler_(*this, item_id);
}

void App::tray_icon_event(const TrayIconEvent& event) {
  if (tray_icon_handler_) tray_icon_handler_(*this, event);
}

// ---- the user's say ------------------------------------------------------

void App::ask_to_read_file(std::string path, FileConsentAnswer answer) {
  post([this, path = std::move(path), answer = std::move(answer)] {
    if (dropped_files_.take(path, ConsentClock::now())) {
      answer(FileConsent::Allowed);
      return;
    }
    // A page could otherwise stack questions faster than anyone can read them.
    if (asking_to_read_file_.exchange(true)) {
      answer(FileConsent::Busy);
      return;
    }
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto reply = [this, alive = std::weak_ptr<int>(alive_), answered, answer](bool allowed) {
      if (answered->exchange(true)) return;
      if (!alive.expired()) asking_to_read_file_ = false;
      answer(allowed ? FileConsent::Allowed : FileConsent::Refused);
    };
    try {
      ask_to_read_file_impl(path, reply);
    } catch (...) {
      reply(false);
      throw;
    }
  });
}

void App::ask_to_read_file_impl(const std::string& /*path*/, std::function<void(bool)> answer) { answer(false); }

// ---- setup --------------------------------------------------------------

void App::start(const AppContext& context) {
  set_default_window_icon_impl(context.window_icon);
  if (context.tray.id.empty()) return;
  if (auto tray = create_tray(context.tray, context.tray_icon); !tray) {
    // The program runs without a tray icon, as when none is configured.
    logger_.write(fmt::format("tray icon unavailable: {}", tray.error().text), log::Console::Plain);
  }
}

Status App::setup_from_config(const AppContext& context) {
  auto window = create_window(context.overlay);
  if (!window) return window.error();
  // A system that cannot keep the window out of screen captures leaves it
  // visible there; that is not a setup failure.
  (void)window.value()->set_content_protected(true);

  // Without the tray icon the program runs without its menu: once the page
  // hides the window, nothing brings it back.
  if (!has_tray(context.tray.id)) return {};
  if (auto menu = set_tray_menu(context.tray.id, tray_menu_items()); !menu) return menu;
  on_tray_menu(handle_tray_menu);
  on_tray_icon(handle_tray_icon);
  return {};
}

// ---- the loop -----------------------------------------------------------

int App::run(SetupHook setup) {
  post([this, setup = std::move(setup)] { run_setup(setup); });
  run_impl();
  return exit_code_;
}

void App::run_setup(const SetupHook& setup) {
  if (!setup) return;
  Status status;
  if (auto thrown = log::run_guarded("[app] setup", [&] { status = setup(*this); }, &logger_)) {
    status = Error{*thrown};
  }
  if (!status) {
    logger_.write(fmt::format("Failed to setup app: {}", status.error().text), log::Console::Plain);
    exit(kUnrecoverableExitCode);
  }
}

void App::exit(int code) {
  post([this, code] {
    exit_code_ = code;
    quit_impl(code);
  });
}

void App::dispatch(std::function<void()> task) {
  // The task may run after this application is gone; its failure is still
  // logged, and never unwinds into the backend's event loop.
  dispatch_impl([logger = shared_logger(), task = std::move(task)] {
    (void)log::run_guarded("[app] main-thread task", task, logger.get());
  });
}

void App::post(std::function<void()> task) {
  dispatch([alive = std::weak_ptr<int>(alive_), task = std::move(task)] {
    if (!alive.expired()) task();
  });
}

// ---- the page bridge ----------------------------------------------------

void App::on_page_message(std::string_view window_label, std::string_view page_uri, std::string_view message,
                          PageReplySink sink) {
  if (!page_script_traced_.exchange(true)) trace_page_script_started(logger_);
  // A page that makes calls faster than it takes their answers is refused
  // further ones at once, rather than queuing them (and their answers)
  // without end. The call keeps its place until its answer has been sent.
  EventOutbox::CallTicket ticket;
  if (EventOutbox* outbox = outbox_of(window_label)) {
    auto admission = outbox->admit_call();
    if (!admission.ticket) {
      if (admission.first_refusal) {
        logger_.write(fmt::format("[ipc] the page of {} has {} calls waiting: further calls are refused",
                                  window_label, kMaxWaitingCalls));
      }
      sink(reply_text(Error{kTooManyCallsText}));
      return;
    }
    ticket = std::move(admission.ticket);
  }
  auto parsed = parse_page_message(message);
  // The page acts on answers and events in the order they were made: an
  // answer waits behind the events still on their way to its window.
  PageReplySink in_order = [this, alive = std::weak_ptr<int>(alive_), label = std::string(window_label),
                            sink = std::move(sink), ticket = std::move(ticket)](const std::string& text) {
    EventOutbox::Answer answer = [sink, text, ticket] { sink(text); };
    EventOutbox* outbox = alive.expired() ? nullptr : outbox_of(label);
    if (outbox == nullptr || !outbox->hold_behind_waiting(answer)) answer();
  };
  auto pending = std::make_shared<PendingCall>(*this, alive_, parsed ? parsed->command : "?", std::move(in_order));
  if (!parsed) {
    pending->answer(Error{kInvalidMessageText});
    return;
  }
  // The caller's origin is that of the page the window shows; the injected
  // bridge exists only in the top frame of the application's own pages.
  InvokeRequest request{parsed->command, std::move(parsed->args), std::string(window_label),
                        origin_of(page_uri)};
  // Whatever escapes the command (its own code or the dispatcher) answers
  // the call with its text instead of unwinding into the backend.
  const auto thrown = log::run_guarded("[ipc] " + parsed->command, [&] {
    invoke(shared_from_this(), std::move(request),
           [pending](Result<boost::json::value> result) { pending->answer(result); });
  }, &logger_);
  if (thrown) pending->answer(Error{*thrown});
}

}  // namespace vantorell::framework

#include "platform/linux/overlay_window.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "core/framework/bridge.hpp"
#include "core/log/guard.hpp"
#include "platform/linux/automation.hpp"

namespace vantorell::gtk {

namespace {

// The injected scripts run only in the top frame of the application's own
// pages, never in a page or a frame of another origin; `world` null is the
// page's own script world.
void add_page_script(WebKitUserContentManager* manager, const std::string& origin, std::string_view source,
                     const char* world = nullptr) {
  const std::string allowed = origin + "/*";
  const char* allow_list[] = {allowed.c_str(), nullptr};
  const std::string text(source);
  constexpr auto frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
  constexpr auto when = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
  WebKitUserScript* script =
      world == nullptr ? webkit_user_script_new(text.c_str(), frames, when, allow_list, nullptr)
                       : webkit_user_script_new_for_world(text.c_str(), frames, when, world, allow_list, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

std::string message_json(JSCValue* message) {
  char* json = jsc_value_to_json(message, 0);
  std::string text = json != nullptr ? json : "";
  g_free(json);
  return text;
}

// Clears the window to full transparency before the web view draws, so
// that the RGBA visual shows through wherever the page draws nothing.
gboolean clear_to_transparent(GtkWidget* /*widget*/, cairo_t* cairo, gpointer /*unused*/) {
  cairo_save(cairo);
  cairo_set_source_rgba(cairo, 0, 0, 0, 0);
  cairo_set_operator(cairo, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cairo);
  cairo_restore(cairo);
  return FALSE;
}

Status closed_window_error() { return make_error("the window is closed"); }

// The window sits beside a video call for the whole conversation. Drawn
// without accelerated compositing, the page's small animations (level
// meters, the listening dot) repaint only their own rectangles instead of
// having a software-GL compositor redraw every frame: measured while tips
// stream, the same CPU and about 135 MiB less memory, and at idle a
// quarter of the CPU. Measured again once the page drew only on events
// (a session with moving levels and a full tip list): 25-30 % of a core
// without compositing against 36-84 % with it.
void draw_without_compositing(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace

// WebKit's reply object of one page message, answered once and released on
// the main thread.
class ScriptReply {
 public:
  ScriptReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~ScriptReply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  ScriptReply(const ScriptReply&) = delete;
  ScriptReply& operator=(const ScriptReply&) = delete;

  void send(const std::string& text) {
    if (sent_) return;
    sent_ = true;
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool sent_ = false;
};

std::unique_ptr<GtkOverlayWindow> GtkOverlayWindow::create(framework::App& app, WebKitWebContext* web_context,
                                                           const framework::WindowConfig& config) {
  std::unique_ptr<GtkOverlayWindow> window(new GtkOverlayWindow(app, std::string(config.label)));
  window->build_web_view(web_context);
  window->build_window(config);
  window->connect_signals();
  webkit_web_view_load_uri(window->web_view_, app.page_url(config.page).c_str());
  gtk_widget_show_all(window->window_);
  gtk_widget_grab_focus(GTK_WIDGET(window->web_view_));
  gtk_window_present(GTK_WINDOW(window->window_));
  return window;
}

GtkOverlayWindow::GtkOverlayWindow(framework::App& app, std::string label) : app_(app), label_(std::move(label)) {}

GtkOverlayWindow::~GtkOverlayWindow() {
  if (window_ != nullptr) {
    GtkWidget* window = window_;
    forget_widgets();
    gtk_widget_destroy(window);
  }
  if (last_button_press_ != nullptr) gdk_event_free(last_button_press_);
  if (drag_ != nullptr) g_object_unref(drag_);
}

void GtkOverlayWindow::build_web_view(WebKitWebContext* web_context) {
  content_manager_ = webkit_user_content_manager_new();
  const std::string origin = app_.origin();
  add_page_script(content_manager_, origin, framework::ipc_bridge_script());
  add_page_script(content_manager_, origin, framework::link_opener_script());
  // The handler exists only in the bridge's own world, which only the relay
  // script of the application's top frame runs in: no other frame can post.
  add_page_script(content_manager_, origin, framework::page_relay_script(), framework::kBridgeWorldName);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content_manager_, framework::kMessageHandlerName, framework::kBridgeWorldName);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content_manager_, framework::kEventsHandlerName, framework::kBridgeWorldName);
  const std::string signal = std::string("script-message-with-reply-received::") + framework::kMessageHandlerName;
  g_signal_connect(content_manager_, signal.c_str(), G_CALLBACK(on_script_message), this);
  const std::string events = std::string("script-message-with-reply-received::") + framework::kEventsHandlerName;
  g_signal_connect(content_manager_, events.c_str(), G_CALLBACK(on_events_message), this);

  const gboolean automated = started_by_webdriver() ? TRUE : FALSE;
  web_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                           "user-content-manager", content_manager_,
                                           "is-controlled-by-automation", automated, nullptr));
  if (automated) offer_view_to_automation(web_view_);
  draw_without_compositing(web_view_);
  // Files dropped on the view reach the page as HTML drag-and-drop events:
  // this backend has no file-drop handler of its own, and the navigation
  // policy keeps an unhandled drop from opening the file in the window.
}

void GtkOverlayWindow::build_window(const framework::WindowConfig& config) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  const std::string title(config.title);
  gtk_window_set_title(window, title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(std::lround(config.width)),
                              static_cast<int>(std::lround(config.height)));
  gtk_window_set_resizable(window, config.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(window, config.decorations ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_skip_pager_hint(window, config.skip_taskbar ? TRUE : FALSE);
  if (config.always_on_top) {
    gtk_window_set_keep_below(window, FALSE);
    gtk_window_set_keep_above(window, TRUE);
  }
  gtk_window_move(window, static_cast<int>(std::lround(config.x)), static_cast<int>(std::lround(config.y)));

  if (config.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen); visual != nullptr) {
      gtk_widget_set_visual(window_, visual);
    }
    gtk_widget_set_app_paintable(window_, TRUE);
    g_signal_connect(window_, "draw", G_CALLBACK(clear_to_transparent), nullptr);
    const GdkRGBA clear{0.0, 0.0, 0.0, 0.0};
    webkit_web_view_set_background_color(web_view_, &clear);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_));
}

void GtkOverlayWindow::connect_signals() {
  g_signal_connect(web_view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(web_view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(web_view_, "button-press-event", G_CALLBACK(on_button_press), this);
  // What the windowing system delivers as the user's own: presses, which
  // let the page open an address, and files dropped from other programs,
  // which it may then read. Both are seen here before WebKit hands them to
  // the page.
  g_signal_connect(web_view_, "button-release-event", G_CALLBACK(on_user_input), this);
  g_signal_connect(web_view_, "key-press-event", G_CALLBACK(on_user_input), this);
  g_signal_connect(web_view_, "drag-data-received", G_CALLBACK(on_drag_data_received), this);
  g_signal_connect(web_view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
}

void GtkOverlayWindow::forget_widgets() {
  release_events_reply();
  if (content_manager_ != nullptr) {
    g_signal_handlers_disconnect_by_data(content_manager_, this);
    g_object_unref(content_manager_);
  }
  if (web_view_ != nullptr) g_signal_handlers_disconnect_by_data(web_view_, this);
  if (window_ != nullptr) g_signal_handlers_disconnect_by_data(window_, this);
  content_manager_ = nullptr;
  web_view_ = nullptr;
  window_ = nullptr;
}

Status GtkOverlayWindow::show() {
  if (!alive()) return closed_window_error();
  if (has_hidden_position_) {
    gtk_window_move(GTK_WINDOW(window_), hidden_x_, hidden_y_);
    has_hidden_position_ = false;
  }
  gtk_widget_show(window_);
  return {};
}

Status GtkOverlayWindow::hide() {
  if (!alive()) return closed_window_error();
  if (gtk_widget_get_visible(window_)) {
    gtk_window_get_position(GTK_WINDOW(window_), &hidden_x_, &hidden_y_);
    has_hidden_position_ = true;
  }
  gtk_widget_hide(window_);
  return {};
}

Status GtkOverlayWindow::set_focus() {
  if (!alive()) return closed_window_error();
  gtk_window_present(GTK_WINDOW(window_));
  return {};
}

Status GtkOverlayWindow::minimize() {
  if (!alive()) return closed_window_error();
  gtk_window_iconify(GTK_WINDOW(window_));
  return {};
}

Status GtkOverlayWindow::set_size(double width, double height) {
  if (!alive()) return closed_window_error();
  if (!std::isfinite(width) || !std::isfinite(height) || width < 1 || height < 1 || width > 100000 ||
      height > 100000) {
    return make_error("invalid window size");
  }
  gtk_window_resize(GTK_WINDOW(window_), static_cast<int>(std::lround(width)),
                    static_cast<int>(std::lround(height)));
  return {};
}

Status GtkOverlayWindow::start_dragging() {
  if (!alive()) return closed_window_error();
  if (last_button_press_ == nullptr) return make_error("no mouse button is pressed on the window");
  const auto& press = last_button_press_->button;
  GdkDevice* device = gdk_event_get_device(last_button_press_);
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (device == nullptr || gdk_window == nullptr) return make_error("no mouse button is pressed on the window");
  gdk_window_begin_move_drag_for_device(gdk_window, device, static_cast<gint>(press.button),
                                        static_cast<gint>(press.x_root), static_cast<gint>(press.y_root),
                                        press.time);
  return {};
}

bool GtkOverlayWindow::is_visible() const { return alive() && gtk_widget_get_visible(window_) == TRUE; }

Status GtkOverlayWindow::set_content_protected(bool /*protect*/) {
  return make_error("this system cannot keep a window out of screen captures");
}

void GtkOverlayWindow::events_waiting() {
  if (!events_reply_) return;
  (void)app_.hand_over_events(label_, [this](const std::string& batch) {
    std::unique_ptr<ScriptReply> reply = std::move(events_reply_);
    reply->send(batch);
  });
}

void GtkOverlayWindow::release_events_reply() {
  if (!events_reply_) return;
  std::unique_ptr<ScriptReply> reply = std::move(events_reply_);
  reply->send(framework::kNoEventsBatch);
}

gboolean GtkOverlayWindow::on_events_message(WebKitUserContentManager* /*manager*/, JSCValue* message,
                                             WebKitScriptMessageReply* reply, gpointer self) {
  auto* window = static_cast<GtkOverlayWindow*>(self);
  (void)log::run_guarded("[gtk] events channel", [&] {
    // Only one relay's message is ever pending; a newer one comes from the
    // document that replaced the older one's.
    window->release_events_reply();
    window->events_reply_ = std::make_unique<ScriptReply>(reply, jsc_value_get_context(message));
    window->events_waiting();
  }, &window->app_.logger());
  return TRUE;
}

gboolean GtkOverlayWindow::on_script_message(WebKitUserContentManager* /*manager*/, JSCValue* message,
                                             WebKitScriptMessageReply* reply, gpointer self) {
  auto* window = static_cast<GtkOverlayWindow*>(self);
  std::shared_ptr<ScriptReply> answer;
  const auto thrown = log::run_guarded("[gtk] page call", [&] {
    answer = std::make_shared<ScriptReply>(reply, jsc_value_get_context(message));
    const char* uri = window->web_view_ != nullptr ? webkit_web_view_get_uri(window->web_view_) : nullptr;
    window->app_.on_page_message(window->label_, uri != nullptr ? uri : "", message_json(message),
                                 [answer](const std::string& text) { answer->send(text); });
  }, &window->app_.logger());
  // The framework answers every call it received; this covers a failure
  // before the call reached it.
  if (thrown && answer) {
    (void)log::run_guarded("[gtk] page call", [&] { answer->send(framework::reply_text(Error{*thrown})); },
                           &window->app_.logger());
  }
  return TRUE;
}

gboolean GtkOverlayWindow::on_decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                                            WebKitPolicyDecisionType type, gpointer self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* window = static_cast<GtkOverlayWindow*>(self);
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const bool user_gesture = webkit_navigation_action_is_user_gesture(action) == TRUE;
  bool allow = false;
  (void)log::run_guarded("[gtk] navigation policy", [&] {
    const auto verdict = window->app_.judge_navigation(uri != nullptr ? uri : "", user_gesture);
    // A new window is never opened, not even for the application's own pages.
    allow = verdict == framework::NavigationVerdict::Allow && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION;
    // A link click has no caller waiting for an answer: a failure to open
    // it cannot be reported to the page.
    if (verdict == framework::NavigationVerdict::OpenExternally) (void)window->app_.open_with_default_handler(uri);
  }, &window->app_.logger());
  if (allow) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void GtkOverlayWindow::on_load_changed(WebKitWebView* /*view*/, WebKitLoadEvent event, gpointer self) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* window = static_cast<GtkOverlayWindow*>(self);
  (void)log::run_guarded("[gtk] page load", [window] {
    window->app_.page_loaded(window->label_);
    // A message still held belongs to the document just replaced (or, if
    // the new one posted first, it simply posts again).
    window->release_events_reply();
  }, &window->app_.logger());
}

gboolean GtkOverlayWindow::on_button_press(GtkWidget* /*widget*/, GdkEventButton* event, gpointer self) {
  auto* window = static_cast<GtkOverlayWindow*>(self);
  window->app_.user_pressed();
  if (event->type == GDK_BUTTON_PRESS) {
    if (window->last_button_press_ != nullptr) gdk_event_free(window->last_button_press_);
    window->last_button_press_ = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
  }
  return FALSE;  // the page still gets the click
}

gboolean GtkOverlayWindow::on_user_input(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer self) {
  static_cast<GtkOverlayWindow*>(self)->app_.user_pressed();
  return FALSE;  // the page still gets the event
}

void GtkOverlayWindow::note_drag(GdkDragContext* context) {
  if (drag_ == context) return;
  if (drag_ != nullptr) g_object_unref(drag_);
  drag_ = GDK_DRAG_CONTEXT(g_object_ref(context));
  drag_paths_.clear();
  drag_dropped_ = false;
}

// WebKit asks for a drag's data while it moves over the view, and again at
// the drop when it has none yet; the paths count once the drop came.
void GtkOverlayWindow::on_drag_data_received(GtkWidget* /*widget*/, GdkDragContext* context, gint /*x*/,
                                             gint /*y*/, GtkSelectionData* data, guint /*info*/, guint /*time*/,
                                             gpointer self) {
  // A drag that starts inside this program carries what the page put into
  // it, not a file the user picked.
  if (gtk_drag_get_source_widget(context) != nullptr) return;
  gchar** uris = gtk_selection_data_get_uris(data);
  if (uris == nullptr) return;
  auto* window = static_cast<GtkOverlayWindow*>(self);
  window->note_drag(context);
  window->drag_paths_.clear();
  for (gchar** uri = uris; *uri != nullptr; ++uri) {
    if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr); path != nullptr) {
      window->drag_paths_.emplace_back(path);
      g_free(path);
    }
  }
  g_strfreev(uris);
  if (window->drag_dropped_) window->app_.files_dropped(window->drag_paths_);
}

gboolean GtkOverlayWindow::on_drag_drop(GtkWidget* /*widget*/, GdkDragContext* context, gint /*x*/, gint /*y*/,
                                        guint /*time*/, gpointer self) {
  if (gtk_drag_get_source_widget(context) != nullptr) return FALSE;
  auto* window = static_cast<GtkOverlayWindow*>(self);
  window->note_drag(context);
  window->drag_dropped_ = true;
  if (!window->drag_paths_.empty()) window->app_.files_dropped(window->drag_paths_);
  return FALSE;  // WebKit takes the drop on to the page
}

void GtkOverlayWindow::on_destroy(GtkWidget* /*widget*/, gpointer self) {
  auto* window = static_cast<GtkOverlayWindow*>(self);
  window->forget_widgets();
  (void)log::run_guarded("[gtk] window close", [window] { window->app_.window_closed(window->label_); },
                         &window->app_.logger());
}

}  // namespace vantorell::gtk

#include "platform/linux/overlay_window.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "core/framework/invoke.hpp"
#include "platform/linux/automation.hpp"
#include "platform/linux/gtk_app.hpp"
#include "platform/linux/ipc_trace.hpp"
#include "platform/linux/navigation_policy.hpp"
#include "platform/linux/page_reply.hpp"
#include "platform/linux/page_scripts.hpp"

namespace vantorell::gtk {

namespace {

constexpr const char* kMessageHandlerName = "vantorell";
constexpr const char* kInvalidMessageText = "invalid message from the page";

std::string app_page_uri(std::string_view page) {
  std::string uri = framework::kAppOrigin;
  if (page.empty() || page.front() != '/') uri += '/';
  uri.append(page);
  return uri;
}

// The injected scripts run only in the top frame of the application's own
// pages, never in a page of another origin.
void add_page_script(WebKitUserContentManager* manager, std::string_view source) {
  const std::string allowed = std::string(framework::kAppOrigin) + "/*";
  const char* allow_list[] = {allowed.c_str(), nullptr};
  const std::string text(source);
  WebKitUserScript* script = webkit_user_script_new(
      text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

struct PageCall {
  std::string command;
  boost::json::value args;
};

// The page sends {cmd, args}; anything else is refused.
std::optional<PageCall> parse_page_call(JSCValue* message) {
  char* json = jsc_value_to_json(message, 0);
  if (json == nullptr) return std::nullopt;
  boost::system::error_code error;
  boost::json::value parsed = boost::json::parse(json, error);
  g_free(json);
  if (error || !parsed.is_object()) return std::nullopt;
  const auto& object = parsed.get_object();
  const auto* command = object.if_contains("cmd");
  if (command == nullptr || !command->is_string()) return std::nullopt;
  const auto* args = object.if_contains("args");
  return PageCall{std::string(command->get_string()),
                  args != nullptr ? *args : boost::json::value(boost::json::object{})};
}

void open_externally(GtkApp& app, const char* uri) {
  // The page cannot be told about a failure here: a link click has no
  // caller waiting for an answer.
  (void)app.open_with_default_handler(uri);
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

}  // namespace

Result<std::unique_ptr<GtkOverlayWindow>> GtkOverlayWindow::create(
    GtkApp& app, WebKitWebContext* web_context, const framework::WindowConfig& config) {
  if (config.label.empty()) return make_error("a window needs a label");
  if (!(config.width > 0 && config.height > 0)) {
    return make_error("invalid window size");
  }
  std::unique_ptr<GtkOverlayWindow> window(new GtkOverlayWindow(app, std::string(config.label)));
  window->build_web_view(web_context);
  window->build_window(config);
  window->connect_signals();
  webkit_web_view_load_uri(window->web_view_, app_page_uri(config.page).c_str());
  gtk_widget_show_all(window->window_);
  gtk_widget_grab_focus(GTK_WIDGET(window->web_view_));
  gtk_window_present(GTK_WINDOW(window->window_));
  return window;
}

GtkOverlayWindow::GtkOverlayWindow(GtkApp& app, std::string label)
    : app_(app), label_(std::move(label)) {}

GtkOverlayWindow::~GtkOverlayWindow() {
  if (window_ != nullptr) {
    GtkWidget* window = window_;
    forget_widgets();
    gtk_widget_destroy(window);
  }
  if (last_button_press_ != nullptr) gdk_event_free(last_button_press_);
}

void GtkOverlayWindow::build_web_view(WebKitWebContext* web_context) {
  content_manager_ = webkit_user_content_manager_new();
  add_page_script(content_manager_, ipc_bridge_script());
  add_page_script(content_manager_, link_opener_script());
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content_manager_, kMessageHandlerName, nullptr);
  const std::string signal = std::string("script-message-with-reply-received::") + kMessageHandlerName;
  g_signal_connect(content_manager_, signal.c_str(), G_CALLBACK(on_script_message), this);

  const gboolean automated = started_by_webdriver() ? TRUE : FALSE;
  web_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                           "user-content-manager", content_manager_,
                                           "is-controlled-by-automation", automated, nullptr));
  if (automated) offer_view_to_automation(web_view_);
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
  gtk_window_move(window, static_cast<int>(std::lround(config.x)),
                  static_cast<int>(std::lround(config.y)));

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
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
}

void GtkOverlayWindow::forget_widgets() {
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
  if (!alive()) return make_error("the window is closed");
  if (has_hidden_position_) {
    gtk_window_move(GTK_WINDOW(window_), hidden_x_, hidden_y_);
    has_hidden_position_ = false;
  }
  gtk_widget_show(window_);
  return {};
}

Status GtkOverlayWindow::hide() {
  if (!alive()) return make_error("the window is closed");
  if (gtk_widget_get_visible(window_)) {
    gtk_window_get_position(GTK_WINDOW(window_), &hidden_x_, &hidden_y_);
    has_hidden_position_ = true;
  }
  gtk_widget_hide(window_);
  return {};
}

Status GtkOverlayWindow::set_focus() {
  if (!alive()) return make_error("the window is closed");
  gtk_window_present(GTK_WINDOW(window_));
  return {};
}

Status GtkOverlayWindow::minimize() {
  if (!alive()) return make_error("the window is closed");
  gtk_window_iconify(GTK_WINDOW(window_));
  return {};
}

Status GtkOverlayWindow::set_size(double width, double height) {
  if (!alive()) return make_error("the window is closed");
  if (!std::isfinite(width) || !std::isfinite(height) || width < 1 || height < 1 ||
      width > 100000 || height > 100000) {
    return make_error("invalid window size");
  }
  gtk_window_resize(GTK_WINDOW(window_), static_cast<int>(std::lround(width)),
                    static_cast<int>(std::lround(height)));
  return {};
}

Status GtkOverlayWindow::start_dragging() {
  if (!alive()) return make_error("the window is closed");
  if (last_button_press_ == nullptr) return make_error("no mouse button is pressed on the window");
  const auto& press = last_button_press_->button;
  GdkDevice* device = gdk_event_get_device(last_button_press_);
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (device == nullptr || gdk_window == nullptr) {
    return make_error("no mouse button is pressed on the window");
  }
  gdk_window_begin_move_drag_for_device(gdk_window, device, static_cast<gint>(press.button),
                                        static_cast<gint>(press.x_root),
                                        static_cast<gint>(press.y_root), press.time);
  return {};
}

bool GtkOverlayWindow::is_visible() const {
  return alive() && gtk_widget_get_visible(window_) == TRUE;
}

void GtkOverlayWindow::run_page_script(const std::string& script) {
  if (!alive()) return;
  webkit_web_view_evaluate_javascript(web_view_, script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void GtkOverlayWindow::handle_page_call(JSCValue* message, WebKitScriptMessageReply* reply) {
  JSCContext* context = jsc_value_get_context(message);
  auto call = parse_page_call(message);
  if (!call) {
    make_page_responder(reply, context, "?")(Error{kInvalidMessageText});
    return;
  }
  // The caller's origin is that of the page the web view shows; the
  // injected bridge exists only in the top frame of the application's own
  // pages.
  const char* uri = webkit_web_view_get_uri(web_view_);
  framework::InvokeRequest request{call->command, std::move(call->args), label_,
                                   uri != nullptr ? origin_of(uri) : std::string()};
  auto respond = make_page_responder(reply, context, call->command);
  framework::invoke(app_.handle(), std::move(request), std::move(respond));
}

gboolean GtkOverlayWindow::on_script_message(WebKitUserContentManager* /*manager*/,
                                             JSCValue* message, WebKitScriptMessageReply* reply,
                                             gpointer self) {
  trace_page_script_started();
  static_cast<GtkOverlayWindow*>(self)->handle_page_call(message, reply);
  return TRUE;
}

gboolean GtkOverlayWindow::on_decide_policy(WebKitWebView* /*view*/,
                                            WebKitPolicyDecision* decision,
                                            WebKitPolicyDecisionType type, gpointer self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  const bool user_gesture = webkit_navigation_action_is_user_gesture(action) == TRUE;
  const auto verdict = judge_navigation(uri != nullptr ? uri : "", user_gesture);

  // A new window is never opened, not even for the application's own pages.
  if (verdict == NavigationVerdict::Allow && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (verdict == NavigationVerdict::OpenExternally) {
    open_externally(static_cast<GtkOverlayWindow*>(self)->app_, uri);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void GtkOverlayWindow::on_load_changed(WebKitWebView* /*view*/, WebKitLoadEvent event,
                                       gpointer self) {
  // A new document knows nothing of the old one's subscriptions.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkOverlayWindow*>(self)->app_.listeners().clear();
}

gboolean GtkOverlayWindow::on_button_press(GtkWidget* /*widget*/, GdkEventButton* event,
                                           gpointer self) {
  auto* window = static_cast<GtkOverlayWindow*>(self);
  if (event->type == GDK_BUTTON_PRESS) {
    if (window->last_button_press_ != nullptr) gdk_event_free(window->last_button_press_);
    window->last_button_press_ = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
  }
  return FALSE;  // the page still gets the click
}

void GtkOverlayWindow::on_destroy(GtkWidget* /*widget*/, gpointer self) {
  auto* window = static_cast<GtkOverlayWindow*>(self);
  window->forget_widgets();
  window->app_.window_closed(window->label_);
}

Status protect_from_screen_capture(GtkOverlayWindow& /*window*/) { return {}; }

}  // namespace vantorell::gtk

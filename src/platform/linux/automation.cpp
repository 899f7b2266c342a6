#include "platform/linux/automation.hpp"

#include <charconv>
#include <cstdlib>
#include <string>

namespace vantorell::gtk {

namespace {

struct AutomationState {
  std::string product_name;
  std::string version;
  // Cleared by GObject when the view goes away.
  WebKitWebView* view = nullptr;
};

AutomationState& state() {
  static AutomationState automation;
  return automation;
}

// One dotted component of the version; anything unreadable counts as 0,
// since the driver only shows the version.
unsigned version_part(std::string_view& rest) {
  const auto dot = rest.find('.');
  const std::string_view part = rest.substr(0, dot);
  rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  unsigned value = 0;
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  return error == std::errc{} ? value : 0;
}

void set_application_info(WebKitAutomationSession* session) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, state().product_name.c_str());
  std::string_view rest = state().version;
  const unsigned major = version_part(rest);
  const unsigned minor = version_part(rest);
  const unsigned micro = version_part(rest);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
}

// The driver's request for a browsing context gets the window's own view;
// null (no window yet, or it was destroyed) fails the driver's request.
WebKitWebView* on_create_web_view(WebKitAutomationSession* /*session*/, gpointer /*unused*/) {
  return state().view;
}

void on_automation_started(WebKitWebContext* /*context*/, WebKitAutomationSession* session,
                           gpointer /*unused*/) {
  set_application_info(session);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), nullptr);
}

}  // namespace

bool started_by_webdriver() {
  const char* server = std::getenv("WEBKIT_INSPECTOR_SERVER");
  return server != nullptr && *server != '\0';
}

void allow_automation(WebKitWebContext* context, std::string_view product_name, std::string_view version) {
  state().product_name = std::string(product_name);
  state().version = std::string(version);
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
}

void offer_view_to_automation(WebKitWebView* view) {
  auto& automation = state();
  if (automation.view != nullptr) {
    g_object_remove_weak_pointer(G_OBJECT(automation.view), reinterpret_cast<gpointer*>(&automation.view));
  }
  automation.view = view;
  if (view != nullptr) g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&automation.view));
}

}  // namespace vantorell::gtk

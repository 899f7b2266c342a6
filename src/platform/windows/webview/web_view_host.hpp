#pragma once
// What a WebView2 web view of the application does, whoever made it: the
// page served from the asset table under the application's origin, the
// bridge and relay scripts in every document, page calls taken only from
// the top document of that origin and answered once each, and the
// navigation policy on navigations and new-window requests. Main thread
// only. The window that owns the web view (OverlayWindow) makes it and
// hands it here; the tests hand test doubles of the same interfaces.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/framework/app.hpp"
#include "platform/windows/com_ref.hpp"
#include "platform/windows/webview/webview2.hpp"

namespace vantorell::win {

// Developer tools (F12, the context menu's "Inspect") only in debug builds:
// in a user's hands they open a console that can call the bridge.
#ifdef NDEBUG
inline constexpr bool kDeveloperToolsByDefault = false;
#else
inline constexpr bool kDeveloperToolsByDefault = true;
#endif

class WebViewHost {
 public:
  // Called when the web view is gone for good (its browser process ended),
  // with the text to show the user.
  using FatalFailure = std::function<void(const std::string& text)>;

  // Takes references of its own to `web_view` and `environment` (which makes
  // the asset responses). `app` must outlive the host.
  WebViewHost(framework::App& app, std::string label, ICoreWebView2* web_view, ICoreWebView2Environment* environment,
              FatalFailure on_fatal_failure = {}, bool developer_tools = kDeveloperToolsByDefault);
  ~WebViewHost();
  WebViewHost(const WebViewHost&) = delete;
  WebViewHost& operator=(const WebViewHost&) = delete;

  // Settings, document scripts and event handlers; before the first navigation.
  void attach();
  void navigate(std::string_view page);
  // Hands a batch of events (see framework/bridge.hpp) to the page's relay
  // as one web message.
  void post_events(const std::string& batch);

 private:
  void configure_settings();
  void add_document_scripts();
  void connect_events();
  void serve_asset(ICoreWebView2WebResourceRequestedEventArgs* args);
  void take_page_message(ICoreWebView2WebMessageReceivedEventArgs* args);
  void judge_navigation(ICoreWebView2NavigationStartingEventArgs* args);
  void refuse_new_window(ICoreWebView2NewWindowRequestedEventArgs* args);
  void recover_from(ICoreWebView2ProcessFailedEventArgs* args);

  framework::App& app_;
  std::string label_;
  ComRef<ICoreWebView2> web_view_;
  ComRef<ICoreWebView2Environment> environment_;
  FatalFailure on_fatal_failure_;
  bool developer_tools_;
  // The web view may call a handler or take an answer after the host is
  // gone; they find it gone through this token.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace vantorell::win

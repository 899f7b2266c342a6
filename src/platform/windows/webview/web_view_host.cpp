/*
 * Serves the application's own pages to one WebView2 view and carries calls, answers and events
 * between the page and framework::App. The owner calls attach first and navigate after it; from
 * then on WebView2's events drive the code. Asset requests are answered from App, and page
 * messages go to App with a sink that posts the answer back under the call's id. Navigations and
 * new windows start out refused, and App's verdict decides what happens to the address. Handlers
 * and sinks can outlive the host, so they hold a weak reference to alive_ and test it before they
 * use the host.
 */
#include "platform/windows/webview/web_view_host.hpp"

#include <shlwapi.h>

#include <fmt/format.h>

#include <utility>

#include "core/framework/bridge.hpp"
#include "core/log/guard.hpp"
#include "platform/windows/webview/com_handler.hpp"
#include "platform/windows/webview/host_rules.hpp"
#include "platform/windows/win_text.hpp"

namespace vantorell::win {

namespace {

// WebView2 hands out strings it allocated; nothing when the call failed.
template <typename Getter>
std::string com_string(Getter get) {
  CoTaskPtr<wchar_t> text;
  // A failed call, a null pointer and text that does not convert to UTF-8 all end as an empty
  // string, so callers cannot tell these cases apart.
  if (FAILED(get(text.put())) || text.get() == nullptr) return {};
  return to_utf8(text.get()).value_or(std::string());
}

}  // namespace

WebViewHost::WebViewHost(framework::App& app, std::string label, ICoreWebView2* web_view,
                         ICoreWebView2Environment* environment, FatalFailure on_fatal_failure, bool developer_tools)
    : app_(app),
      label_(std::move(label)),
      on_fatal_failure_(std::move(on_fatal_failure)),
      developer_tools_(developer_tools) {
  // The caller keeps its own reference, and writing a raw pointer through put() adds none, so the
  // host takes one by hand for its ComRef to give back later. The same holds for the environment
  // below.
  web_view->AddRef();
  *web_view_.put() = web_view;
  environment->AddRef();
  *environment_.put() = environment;
}

// The token goes before any member is destroyed. A handler still registered with WebView2, or a
// sink still waiting for its answer, then finds it expired and returns without touching the host.
WebViewHost::~WebViewHost() { alive_.reset(); }

// Must run before navigate: document scripts reach only documents created after they were added,
// and the first page request already needs the resource filter and its handler.
void WebViewHost::attach() {
  configure_settings();
  add_document_scripts();
  connect_events();
}

// Navigate raises NavigationStarting like a link click does, so this page too passes through
// judge_navigation and loads only if the policy answers Allow for its URL.
void WebViewHost::navigate(std::string_view page) {
  web_view_->Navigate(to_utf16(app_.page_url(page)).c_str());
}

// PostWebMessageAsJson takes JSON text, not a plain string, so relayed_events has to give valid
// JSON. OverlayWindow::events_waiting calls this once for each batch handed over.
void WebViewHost::post_events(const std::string& batch) {
  web_view_->PostWebMessageAsJson(to_utf16(relayed_events(batch)).c_str());
}

void WebViewHost::configure_settings() {
  ComRef<ICoreWebView2Settings> settings;
  if (SUCCEEDED(web_view_->get_Settings(settings.put())) && settings) {
    // take_page_message depends on this setting: with web messages off, the page's calls would
    // never arrive.
    settings->put_IsWebMessageEnabled(TRUE);
    // Host objects are not part of the bridge; the page gets none.
    settings->put_AreHostObjectsAllowed(FALSE);
    // The default context menu (copy, paste) stays; its "Inspect" goes with
    // the developer tools.
    settings->put_AreDevToolsEnabled(developer_tools_ ? TRUE : FALSE);
    // F5 or Ctrl+R would reload the interface in the middle of a session,
    // Ctrl+P print it, F12 open the tools; the page's own keys still work.
    ComRef<ICoreWebView2Settings3> settings3;
    // The accelerator switch belongs to a later settings interface. A runtime without it keeps its
    // default keys, and the rest of the set-up goes on.
    if (SUCCEEDED(settings->QueryInterface(IID_ICoreWebView2Settings3, settings3.put_void())) && settings3) {
      settings3->put_AreBrowserAcceleratorKeysEnabled(developer_tools_ ? TRUE : FALSE);
    }
  }
}

void WebViewHost::add_document_scripts() {
  const std::string origin = app_.origin();
  for (const std::string& script : {only_in_app_top_document(framework::ipc_bridge_script(), origin),
                                    only_in_app_top_document(framework::link_opener_script(), origin),
                                    webview_relay_script(origin)}) {
    // The null handler means nobody waits for the script to be registered or hears of a failure.
    web_view_->AddScriptToExecuteOnDocumentCreated(to_utf16(script).c_str(), nullptr);
  }
}

// Each handler returns S_OK whatever happens inside its guarded call. WebView2 takes its own
// reference to a handler while registering it, so the temporary made here may go at the end of the
// statement. One token is overwritten by each registration because no handler is ever removed
// singly.
void WebViewHost::connect_events() {
  EventRegistrationToken token{};
  const std::wstring filter = to_utf16(resource_filter_for(app_.origin()));
  // WebResourceRequested is raised only for addresses that match a filter; without this line
  // serve_asset would never be called.
  web_view_->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  web_view_->add_WebResourceRequested(
      make_handler<ICoreWebView2WebResourceRequestedEventHandler>(
          IID_ICoreWebView2WebResourceRequestedEventHandler,
          [this, alive = std::weak_ptr<int>(alive_)](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
            if (alive.expired()) return S_OK;
            (void)log::run_guarded("[webview] serving an asset", [&] { serve_asset(args); }, &app_.logger());
            return S_OK;
          })
          .get(),
      &token);
  web_view_->add_WebMessageReceived(
      make_handler<ICoreWebView2WebMessageReceivedEventHandler>(
          IID_ICoreWebView2WebMessageReceivedEventHandler,
          [this, alive = std::weak_ptr<int>(alive_)](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
            if (alive.expired()) return S_OK;
            (void)log::run_guarded("[webview] page call", [&] { take_page_message(args); }, &app_.logger());
            return S_OK;
          })
          .get(),
      &token);
  web_view_->add_NavigationStarting(
      make_handler<ICoreWebView2NavigationStartingEventHandler>(
          IID_ICoreWebView2NavigationStartingEventHandler,
          [this, alive = std::weak_ptr<int>(alive_)](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            // Nothing leaves the application's origin unless the policy says so.
            args->put_Cancel(TRUE);
            // Cancel is already set at this point, so an ended host or a failure in
            // judge_navigation leaves the navigation stopped. Only an Allow verdict lifts it.
            if (alive.expired()) return S_OK;
            (void)log::run_guarded("[webview] navigation policy", [&] { judge_navigation(args); }, &app_.logger());
            return S_OK;
          })
          .get(),
      &token);
  web_view_->add_NewWindowRequested(
      make_handler<ICoreWebView2NewWindowRequestedEventHandler>(
          IID_ICoreWebView2NewWindowRequestedEventHandler,
          [this, alive = std::weak_ptr<int>(alive_)](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            // A new window is never opened, not even for the application's own pages.
            args->put_Handled(TRUE);
            // Handled is set and no replacement view is given, so the request ends here even if
            // the guarded call fails.
            if (alive.expired()) return S_OK;
            (void)log::run_guarded("[webview] new window", [&] { refuse_new_window(args); }, &app_.logger());
            return S_OK;
          })
          .get(),
      &token);
  web_view_->add_ProcessFailed(
      make_handler<ICoreWebView2ProcessFailedEventHandler>(
          IID_ICoreWebView2ProcessFailedEventHandler,
          [this, alive = std::weak_ptr<int>(alive_)](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
            if (alive.expired()) return S_OK;
            (void)log::run_guarded("[webview] process failure", [&] { recover_from(args); }, &app_.logger());
            return S_OK;
          })
          .get(),
      &token);
  // ContentLoading comes with each new document, before its scripts run, so page_loaded is called
  // again after the reload in recover_from.
  web_view_->add_ContentLoading(make_handler<ICoreWebView2ContentLoadingEventHandler>(
                                    IID_ICoreWebView2ContentLoadingEventHandler,
                                    [this, alive = std::weak_ptr<int>(alive_)](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) {
                                      if (alive.expired()) return S_OK;
                                      (void)log::run_guarded("[webview] page load",
                                                                   [&] { app_.page_loaded(label_); }, &app_.logger());
                                      return S_OK;
                                    })
                                    .get(),
                                &token);
}

// No deferral is taken, so the response must be in place before the handler returns.
void WebViewHost::serve_asset(ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComRef<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.put())) || !request) return;
  const std::string uri = com_string([&](LPWSTR* out) { return request->get_Uri(out); });
  AssetReply reply = asset_reply(app_.asset_for(uri));
  // SHCreateMemStream copies the bytes, so WebView2 can go on reading the stream after reply is
  // gone.
  ComRef<IStream> body;
  *body.put() = SHCreateMemStream(reinterpret_cast<const BYTE*>(reply.body.data()),
                                  static_cast<UINT>(reply.body.size()));
  ComRef<ICoreWebView2WebResourceResponse> response;
  const std::wstring reason = to_utf16(reply.reason);
  const std::wstring headers = to_utf16(reply.headers);
  if (SUCCEEDED(environment_->CreateWebResourceResponse(body.get(), reply.status, reason.c_str(), headers.c_str(),
                                                        response.put()))) {
    args->put_Response(response.get());
  }
}

void WebViewHost::take_page_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
  const std::string source = com_string([&](LPWSTR* out) { return args->get_Source(out); });
  // Another origin's document gets no answer at all: it is not a caller.
  if (!is_app_message_source(source, app_.origin())) return;
  const std::string json = com_string([&](LPWSTR* out) { return args->get_WebMessageAsJson(out); });
  const auto call = parse_relayed_call(json);
  // Without a parsed call there is no id to answer under, so the message is dropped silently.
  if (!call) return;
  ComRef<ICoreWebView2> web_view = web_view_.share();
  // The sink owns the call's id and a reference to the web view, so App may answer after this
  // method has returned. It must be called on the web view's thread, since WebView2 objects are
  // bound to the thread that created them.
  auto sink = [alive = std::weak_ptr<int>(alive_), web_view = std::make_shared<ComRef<ICoreWebView2>>(
                                                       std::move(web_view)),
               id = call->id](const std::string& reply) {
    if (alive.expired()) return;
    (*web_view)->PostWebMessageAsJson(to_utf16(relayed_answer(id, reply)).c_str());
  };
  app_.on_page_message(label_, source, call->message, std::move(sink));
}

void WebViewHost::judge_navigation(ICoreWebView2NavigationStartingEventArgs* args) {
  const std::string uri = com_string([&](LPWSTR* out) { return args->get_Uri(out); });
  // Stays FALSE if the getter fails, so an unknown origin of the click counts as not started by
  // the user.
  BOOL user_initiated = FALSE;
  args->get_IsUserInitiated(&user_initiated);
  const auto verdict = app_.judge_navigation(uri, user_initiated == TRUE);
  if (verdict == framework::NavigationVerdict::Allow) args->put_Cancel(FALSE);
  // A link click has no caller waiting for an answer: a failure to open it
  // cannot be reported to the page.
  if (verdict == framework::NavigationVerdict::OpenExternally) (void)app_.open_with_default_handler(uri);
}

void WebViewHost::refuse_new_window(ICoreWebView2NewWindowRequestedEventArgs* args) {
  const std::string uri = com_string([&](LPWSTR* out) { return args->get_Uri(out); });
  BOOL user_initiated = FALSE;
  args->get_IsUserInitiated(&user_initiated);
  // The policy is the same as for navigations, but Allow has no effect here: only OpenExternally
  // leads to an action.
  if (app_.judge_navigation(uri, user_initiated == TRUE) == framework::NavigationVerdict::OpenExternally) {
    (void)app_.open_with_default_handler(uri);
  }
}

namespace {

const char* process_kind_name(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
      return "the browser process ended";
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
      return "the page's renderer ended";
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
      return "the page's renderer stopped responding";
    case COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED:
      return "a frame's renderer ended";
    case COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED:
      return "the GPU process ended";
    default:
      return "a helper process of the web view ended";
  }
}

const char* failure_reason_name(COREWEBVIEW2_PROCESS_FAILED_REASON reason) {
  switch (reason) {
    case COREWEBVIEW2_PROCESS_FAILED_REASON_UNRESPONSIVE:
      return "it stopped responding";
    case COREWEBVIEW2_PROCESS_FAILED_REASON_TERMINATED:
      return "it was terminated";
    case COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED:
      return "it crashed";
    case COREWEBVIEW2_PROCESS_FAILED_REASON_LAUNCH_FAILED:
      return "it could not be started";
    case COREWEBVIEW2_PROCESS_FAILED_REASON_OUT_OF_MEMORY:
      return "it ran out of memory";
    // Also covers the UNEXPECTED value that recover_from starts with, and reasons added by later
    // runtimes.
    default:
      return "no reason given";
  }
}

}  // namespace

// Builds one description of the failure, logs it for every kind, then acts only on an ended page
// renderer or browser process.
void WebViewHost::recover_from(ICoreWebView2ProcessFailedEventArgs* args) {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
  if (FAILED(args->get_ProcessFailedKind(&kind))) return;
  std::string why = "no reason given";
  ComRef<ICoreWebView2ProcessFailedEventArgs2> details;
  // Reason and exit code come from a later interface; where the runtime lacks it, the text keeps
  // "no reason given".
  if (SUCCEEDED(args->QueryInterface(IID_ICoreWebView2ProcessFailedEventArgs2, details.put_void())) && details) {
    COREWEBVIEW2_PROCESS_FAILED_REASON reason = COREWEBVIEW2_PROCESS_FAILED_REASON_UNEXPECTED;
    int exit_code = 0;
    if (SUCCEEDED(details->get_Reason(&reason))) why = failure_reason_name(reason);
    // The cast shows Windows status codes in their usual form: -1073741819 becomes 0xc0000005
    // instead of a negative hex number. Zero is left out as it tells nothing.
    if (SUCCEEDED(details->get_ExitCode(&exit_code)) && exit_code != 0) {
      why += fmt::format(", exit code {:#x}", static_cast<unsigned>(exit_code));
    }
  }
  // A crashed renderer gives, for example, "the page's renderer ended (it crashed, exit code
  // 0xc0000005)".
  const std::string what = fmt::format("{} ({})", process_kind_name(kind), why);
  app_.logger().write(fmt::format("[webview] {}", what));
  switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
      // A new renderer starts with the reload; without it the window stays blank.
      app_.logger().write("[webview] reloading the interface");
      web_view_->Reload();
      break;
    // The callback from OverlayWindow logs the text, shows it to the user and asks the application
    // to exit; with an empty callback only the log line remains.
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
      // The web view is gone with its browser process.
      if (on_fatal_failure_) on_fatal_failure_(fmt::format("The interface stopped: {}.", what));
      break;
    // A frame's ended renderer lands here too: the top page has not lost its own, so it is not
    // reloaded.
    default:
      // An unresponsive renderer may recover, and WebView2 restarts the
      // GPU and helper processes by itself: only the log line.
      break;
  }
}

}  // namespace vantorell::win

/*
 * Stands in for the web view, its environment, controller, settings and event arguments, keeping
 * state in public fields that a test reads or sets directly. A host under test registers its
 * handlers on a WebView, which stores them; the test then makes an argument double, passes both to
 * the handler's Invoke, and looks at what the host wrote back. Asset answers take a longer way:
 * the host asks Environment for a Response, hands it to ResourceArgs, and the test fetches it with
 * answer(). Lifetimes rest on the COM count in Counted, which starts at one, so a new double goes
 * through adopt() while a pointer owned elsewhere goes through keep(). Handlers must be registered
 * before a test raises their events.
 */
#pragma once
// Test doubles of the WebView2 interfaces that the web-view host calls: each
// implements what the host uses and records it; every other method answers
// E_NOTIMPL. Events are raised by the tests through the handlers the host
// registered.
#include <string>
#include <utility>
#include <vector>

#include "platform/windows/com_ref.hpp"
#include "platform/windows/webview/webview2.hpp"
#include "platform/windows/win_text.hpp"

namespace vantorell::win::doubles {

// Reference counting for a double made with `new`; QueryInterface knows only
// IUnknown and the double's own interface.
template <typename Interface>
class Counted : public Interface {
 public:
  // `also` names the interfaces the double's own derives from, for a double
  // of a later version (ICoreWebView2Settings3 answers for the first two).
  explicit Counted(const IID& iid, std::vector<IID> also = {}) : iid_(iid), also_(std::move(also)) {}
  // Answers a query by comparing identifiers against IUnknown, the double's own interface and the
  // listed bases. A query for a later version than the double implements fails, so the host then
  // sees what an older runtime would show it.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    bool known = iid == IID_IUnknown || iid == iid_;
    for (const IID& base : also_) known = known || iid == base;
    // One pointer serves for all the known identifiers because the interfaces form a single
    // inheritance chain, so base and derived share an address.
    if (known) {
      *out = static_cast<Interface*>(this);
      // COM hands out a counted pointer: the caller releases it, and without this the count would
      // reach zero while an owner still holds the double.
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    // The out pointer is cleared first, so a caller that tests the pointer instead of the result
    // also sees the failure.
    return E_NOINTERFACE;
  }
  // The count is a plain integer, not an atomic one, so a double has to be referenced and released
  // from one thread at a time.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The new count is copied to a local because the member no longer exists once the object has
    // deleted itself, yet the count must still be returned.
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  // Virtual so that the delete in Release runs the derived double's destructor too, which lets go
  // of its strings and of the references it holds. Protected so that outside code cannot delete
  // through a Counted pointer and bypass the count.
  virtual ~Counted() = default;

 private:
  IID iid_;
  std::vector<IID> also_;
  // Starts at one for whoever wrote `new`. adopt() takes over this reference, so a double made and
  // adopted has a count of 1, not 2.
  ULONG references_ = 1;
};

// A string handed out as WebView2 does: allocated with CoTaskMemAlloc.
inline HRESULT hand_out(const std::string& text, LPWSTR* out) {
  // The buffer is sized from the UTF-16 text, plus one unit for the terminator: "abc" needs 4
  // wchar_t, which is 8 bytes on Windows. The receiver owns the copy and frees it with
  // CoTaskMemFree, so the double's own string is untouched however often it is asked.
  const std::wstring wide = to_utf16(text);
  *out = static_cast<LPWSTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(wchar_t)));
  wcscpy(*out, wide.c_str());
  return S_OK;
}

// Wraps a freshly made object without raising its count, since the pointer is stored straight
// through put(). Use it for the result of `new`; for a pointer that somebody else owns it would
// take a reference that was never given, and keep() is the one to use.
template <typename T>
ComRef<T> adopt(T* object) {
  ComRef<T> reference;
  *reference.put() = object;
  return reference;
}

// Stores a pointer that the caller goes on owning, such as a handler or response passed in by the
// host, and takes a reference of its own for the slot.
template <typename T>
void keep(ComRef<T>& slot, T* object) {
  // Raised before the slot is touched, so the object is already held when the slot's former
  // content is replaced. put() stores the raw pointer and does not count it.
  object->AddRef();
  *slot.put() = object;
}

// Records what the host sets; every setting starts as WebView2's default.
class Settings final : public Counted<ICoreWebView2Settings3> {
 public:
  // The accelerator-key setting belongs to the third version of the interface, while
  // WebView::get_Settings hands out the first. The host has to query for the later version to
  // reach it, so the whole chain must be answered for.
  Settings() : Counted(IID_ICoreWebView2Settings3, {IID_ICoreWebView2Settings, IID_ICoreWebView2Settings2}) {}
  // The tests expect this to stay TRUE, so the check catches a host that turns page messages off.
  BOOL web_messages = TRUE;
  // Starts TRUE, so a test that finds it FALSE has proof that the host switched it off.
  BOOL host_objects = TRUE;
  // Expected to match kDeveloperToolsByDefault on the fixture's host, and to be TRUE on a host
  // made with the debug argument.
  BOOL dev_tools = TRUE;
  BOOL context_menus = TRUE;
  // Reached through the third settings version alone. If the query for that version failed, this
  // would stay TRUE, which the test notices where developer tools are off by default.
  BOOL accelerator_keys = TRUE;

  HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL* out) override { *out = web_messages; return S_OK; }
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL value) override { web_messages = value; return S_OK; }
  HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL* out) override { *out = host_objects; return S_OK; }
  HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL value) override { host_objects = value; return S_OK; }
  HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL* out) override { *out = dev_tools; return S_OK; }
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL value) override { dev_tools = value; return S_OK; }
  HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL* out) override { *out = context_menus; return S_OK; }
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL value) override { context_menus = value; return S_OK; }
  HRESULT STDMETHODCALLTYPE get_AreBrowserAcceleratorKeysEnabled(BOOL* out) override { *out = accelerator_keys; return S_OK; }
  HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL value) override { accelerator_keys = value; return S_OK; }

  // Not called by the host.
  HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR) override { return E_NOTIMPL; }
};

// The page side of the host: it keeps what the host sends and the handlers it registers, and runs
// nothing itself. Text arrives as UTF-16 and is kept as UTF-8 for easy comparison; text that
// to_utf8 cannot convert is recorded as an empty string, so the call still counts as an entry.
class WebView final : public Counted<ICoreWebView2> {
 public:
  WebView() : Counted(IID_ICoreWebView2), settings(adopt(new Settings)) {}

  // Shared with the host through get_Settings, so values the host puts during attach() can be read
  // here afterwards.
  ComRef<Settings> settings;
  // Tests compare this before and after a failure event: a renderer that exited raises it to 1,
  // while a GPU process exit or an unresponsive renderer leaves it there.
  int reloads = 0;
  ComRef<ICoreWebView2ProcessFailedEventHandler> on_process_failed;

  // Kept in order of registration, which the tests rely on: they compare the entries at index 0
  // and index 2 of three.
  std::vector<std::string> document_scripts;
  std::vector<std::string> resource_filters;
  // One entry for each post, so its size shows whether a message was answered once, twice or not
  // at all.
  std::vector<std::string> posted_json;
  std::vector<std::string> navigations;
  // Expected to stay empty when events are posted, since a batch must travel as a web message and
  // not as a script.
  std::vector<std::string> executed_scripts;
  // Each event has one slot, holding the handler registered last; a second registration replaces
  // the first. The slots are empty until the host attaches, so a test that raises an event earlier
  // would call through a null pointer.
  ComRef<ICoreWebView2WebResourceRequestedEventHandler> on_resource;
  ComRef<ICoreWebView2WebMessageReceivedEventHandler> on_message;
  ComRef<ICoreWebView2NavigationStartingEventHandler> on_navigation;
  ComRef<ICoreWebView2NewWindowRequestedEventHandler> on_new_window;
  ComRef<ICoreWebView2ContentLoadingEventHandler> on_content;

  // Records the script and returns at once. The completion handler is not invoked, so a host that
  // waited for the script's id would wait forever.
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*) override {
    document_scripts.push_back(to_utf8(script).value_or(""));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(const LPCWSTR uri, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    // A filter for a narrower context is accepted with S_OK but not recorded. A host that asked
    // for scripts only would therefore fail the test's comparison of the filter list.
    if (context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL) resource_filters.push_back(to_utf8(uri).value_or(""));
    return S_OK;
  }
  // The registration token is left unwritten, here and in the other add_ methods, and the matching
  // remove_ methods answer E_NOTIMPL. A handler thus stays registered until it is replaced or the
  // double is destroyed.
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler, EventRegistrationToken*) override {
    keep(on_resource, handler);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler, EventRegistrationToken*) override {
    keep(on_message, handler);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler, EventRegistrationToken*) override {
    keep(on_navigation, handler);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler, EventRegistrationToken*) override {
    keep(on_new_window, handler);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler* handler, EventRegistrationToken*) override {
    keep(on_content, handler);
    return S_OK;
  }
  // The text is not checked for being JSON; the tests parse what was recorded when they need its
  // fields.
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    posted_json.push_back(to_utf8(json).value_or(""));
    return S_OK;
  }
  // Records the address without raising NavigationStarting, so the host's navigation policy is not
  // consulted here. Tests exercise that policy by invoking on_navigation themselves.
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    navigations.push_back(to_utf8(uri).value_or(""));
    return S_OK;
  }
  // Neither runs the script nor invokes the completion handler, so no result reaches the host.
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler*) override {
    executed_scripts.push_back(to_utf8(script).value_or(""));
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
    // The caller receives a reference of its own and releases it: the count goes from 1 to 2 and
    // back to 1, leaving the settings alive for the test to read.
    settings->AddRef();
    *out = settings.get();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler, EventRegistrationToken*) override {
    keep(on_process_failed, handler);
    return S_OK;
  }
  // Counts the request and loads nothing: no navigation or content event follows.
  HRESULT STDMETHODCALLTYPE Reload(void) override {
    ++reloads;
    return S_OK;
  }

  // Not called by the host.
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR*uri) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR htmlContent) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_SourceChanged(ICoreWebView2SourceChangedEventHandler*eventHandler, EventRegistrationToken*token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_HistoryChanged(ICoreWebView2HistoryChangedEventHandler*eventHandler, EventRegistrationToken*token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler*eventHandler, EventRegistrationToken*token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler*eventHandler, EventRegistrationToken*token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(ICoreWebView2NavigationCompletedEventHandler*eventHandler, EventRegistrationToken*token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(ICoreWebView2ScriptDialogOpeningEventHandler*eventHandler, EventRegistrationToken*token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler*eventHandler, EventRegistrationToken*token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CapturePreview(COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT imageFormat, IStream*imageStream, ICoreWebView2CapturePreviewCompletedHandler*handler) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR webMessageAsString) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR methodName, LPCWSTR parametersAsJson, ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*handler) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32*value) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL*canGoBack) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL*canGoForward) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GoBack(void) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GoForward(void) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR eventName, ICoreWebView2DevToolsProtocolEventReceiver**receiver) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Stop(void) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(ICoreWebView2DocumentTitleChangedEventHandler*eventHandler, EventRegistrationToken*token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR*title) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR name, VARIANT*object) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR name) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OpenDevToolsWindow(void) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(ICoreWebView2ContainsFullScreenElementChangedEventHandler*eventHandler, EventRegistrationToken*token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ContainsFullScreenElementChanged(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL*containsFullScreenElement) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(const LPCWSTR uri, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT resourceContext) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_WindowCloseRequested(ICoreWebView2WindowCloseRequestedEventHandler*eventHandler, EventRegistrationToken*token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_WindowCloseRequested(EventRegistrationToken token) override { return E_NOTIMPL; }
};

// A finished answer to an asset request. Tests read its fields directly, which is why the
// interface's own getters can stay unimplemented.
class Response final : public Counted<ICoreWebView2WebResourceResponse> {
 public:
  Response(int status_code, std::string reason_phrase, std::string header_lines, std::string content)
      : Counted(IID_ICoreWebView2WebResourceResponse),
        status(status_code), reason(std::move(reason_phrase)), headers(std::move(header_lines)), body(std::move(content)) {}
  int status;
  std::string reason;
  // The header lines exactly as the host joined them, with "\r\n" between two headers. Tests
  // compare or search this text, so the order and the separators matter.
  std::string headers;
  std::string body;

  // Not called by the host.
  HRESULT STDMETHODCALLTYPE get_Content(IStream**content) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Content(IStream*content) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders**headers) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_StatusCode(int*statusCode) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_StatusCode(int statusCode) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR*reasonPhrase) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR reasonPhrase) override { return E_NOTIMPL; }
};

// Makes the responses, reading their whole body stream at once.
class Environment final : public Counted<ICoreWebView2Environment> {
 public:
  Environment() : Counted(IID_ICoreWebView2Environment) {}

  // The new response leaves with a count of one, which belongs to the caller. Once the host has
  // passed it to put_Response, which takes a second reference, it can release its own.
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers, ICoreWebView2WebResourceResponse** response) override {
    // Stays empty when the host passes no content stream.
    std::string body;
    // The stream is read in pieces of this size from its current position: a body of 5000 bytes
    // arrives as 4096, then 904, and the next read of 0 ends the loop. Appending by the count read
    // keeps zero bytes inside binary assets.
    char buffer[4096];
    // Tells how much of the buffer is valid. The loop needs it as well as the result, because a
    // stream at its end may still report success with 0 bytes.
    ULONG read = 0;
    while (content != nullptr && SUCCEEDED(content->Read(buffer, sizeof buffer, &read)) && read > 0) body.append(buffer, read);
    *response = new Response(status, to_utf8(reason).value_or(""), to_utf8(headers).value_or(""), std::move(body));
    return S_OK;
  }

  // The window's web view: a Controller double handed over at once, or the
  // failure a test chose.
  HRESULT creation_result = S_OK;
  // Holds the last controller created, so that a test can reach it after the window has received
  // it. It is typed as the interface; reading the recorded bounds or moves takes a cast to
  // Controller.
  ComRef<ICoreWebView2Controller> made;
  // Defined at the end of the header, because it creates a Controller and that class needs WebView
  // and is declared further down.
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(HWND, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override;

  // Not called by the host.
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR*versionInfo) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(ICoreWebView2NewBrowserVersionAvailableEventHandler*eventHandler, EventRegistrationToken*token) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken token) override { return E_NOTIMPL; }
};

// The request inside a ResourceArgs; its address is all that it can report.
class Request final : public Counted<ICoreWebView2WebResourceRequest> {
 public:
  explicit Request(std::string address) : Counted(IID_ICoreWebView2WebResourceRequest), uri(std::move(address)) {}
  std::string uri;

  // Gives a new copy on each call, which the host must free.
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return hand_out(uri, out); }

  // Not called by the host.
  HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR uri) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR*method) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR method) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Content(IStream**content) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Content(IStream*content) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders**headers) override { return E_NOTIMPL; }
};

// Carries one asset request to the host and its answer back. GetDeferral is not implemented, so
// the host has to put the response before its handler returns, and the test reads it straight
// after Invoke.
class ResourceArgs final : public Counted<ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  explicit ResourceArgs(std::string uri) : Counted(IID_ICoreWebView2WebResourceRequestedEventArgs), request(adopt(new Request(std::move(uri)))) {}
  ComRef<Request> request;
  // Empty until the host answers, so an ignored request shows as a null answer().
  ComRef<ICoreWebView2WebResourceResponse> response;

  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
    // The reference handed out is the caller's to release; the arguments keep their own.
    request->AddRef();
    *out = request.get();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* value) override {
    // Takes a reference, because the host may drop its own as soon as this call returns.
    keep(response, value);
    return S_OK;
  }
  // The downcast holds because responses come from Environment, which makes this type; a response
  // of another class must not be put here. The pointer is borrowed and lasts as long as these
  // arguments, so the fixture keeps them in a list. It is null when nothing was put.
  Response* answer() const { return static_cast<Response*>(response.get()); }

  // Not called by the host.
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse**response) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**deferral) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT*context) override { return E_NOTIMPL; }
};

// A page message as the host sees it: the address of the document that sent it, and the message
// text. A test can pair the same text with different sources to check that the source alone
// decides whether it is answered.
class MessageArgs final : public Counted<ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  MessageArgs(std::string source_uri, std::string message_json)
      : Counted(IID_ICoreWebView2WebMessageReceivedEventArgs), source(std::move(source_uri)), json(std::move(message_json)) {}
  std::string source;
  std::string json;

  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override { return hand_out(source, out); }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) override { return hand_out(json, out); }

  // Not called by the host.
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR*value) override { return E_NOTIMPL; }
};

// One navigation about to start. The test sets the address and whether the user caused it, and
// reads the host's verdict from `cancel`.
class NavigationArgs final : public Counted<ICoreWebView2NavigationStartingEventArgs> {
 public:
  NavigationArgs(std::string address, bool by_user)
      : Counted(IID_ICoreWebView2NavigationStartingEventArgs), uri(std::move(address)), user_initiated(by_user) {}
  std::string uri;
  bool user_initiated;
  // Starts false, so a host that does nothing lets the navigation go ahead, as WebView2 does.
  bool cancel = false;

  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return hand_out(uri, out); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override {
    *out = user_initiated ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* out) override {
    *out = cancel ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
    // BOOL is an integer type: whatever is not zero counts as true, not just TRUE.
    cancel = value != FALSE;
    return S_OK;
  }

  // Not called by the host.
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL*isRedirected) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_RequestHeaders(ICoreWebView2HttpRequestHeaders**requestHeaders) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64*navigationId) override { return E_NOTIMPL; }
};

// A request for a new window. There is no deferral and no way to supply a window, so what the host
// can do is mark the request as handled before its handler returns.
class NewWindowArgs final : public Counted<ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  NewWindowArgs(std::string address, bool by_user)
      : Counted(IID_ICoreWebView2NewWindowRequestedEventArgs), uri(std::move(address)), user_initiated(by_user) {}
  std::string uri;
  bool user_initiated;
  // Starts false; in WebView2 a request left unhandled opens a window of its own, so the tests
  // take true as the refusal.
  bool handled = false;

  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return hand_out(uri, out); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override {
    *out = user_initiated ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override {
    *out = handled ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value != FALSE;
    return S_OK;
  }

  // Not called by the host.
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2*newWindow) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2**newWindow) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**deferral) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_WindowFeatures(ICoreWebView2WindowFeatures**value) override { return E_NOTIMPL; }
};

// Describes a failed process. The event's signature passes the first version of these arguments,
// while the reason and the exit code belong to the second; both identifiers are answered, so the
// host's query for the later version succeeds.
class ProcessFailedArgs final : public Counted<ICoreWebView2ProcessFailedEventArgs2> {
 public:
  ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND failed_kind, COREWEBVIEW2_PROCESS_FAILED_REASON failed_reason,
                    int code)
      : Counted(IID_ICoreWebView2ProcessFailedEventArgs2, {IID_ICoreWebView2ProcessFailedEventArgs}),
        kind(failed_kind), reason(failed_reason), exit_code(code) {}
  COREWEBVIEW2_PROCESS_FAILED_KIND kind;
  COREWEBVIEW2_PROCESS_FAILED_REASON reason;
  // The host's message shows it in hexadecimal: the test passes 0x20 and expects "exit code 0x20"
  // in the text.
  int exit_code;

  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* out) override { *out = kind; return S_OK; }
  HRESULT STDMETHODCALLTYPE get_Reason(COREWEBVIEW2_PROCESS_FAILED_REASON* out) override { *out = reason; return S_OK; }
  HRESULT STDMETHODCALLTYPE get_ExitCode(int* out) override { *out = exit_code; return S_OK; }

  // Not called by the host.
  HRESULT STDMETHODCALLTYPE get_ProcessDescription(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_FrameInfosForFailedProcess(ICoreWebView2FrameInfoCollection**) override { return E_NOTIMPL; }
};

// The controller of a window's web view: its bounds and the window's moves.
class Controller final : public Counted<ICoreWebView2Controller> {
 public:
  // Makes its own web view, so a window that receives this controller needs no further setup to
  // obtain one.
  Controller() : Counted(IID_ICoreWebView2Controller), web_view(adopt(new WebView)) {}
  ComRef<WebView> web_view;
  // The rectangle set last; all zero until the window first sets its bounds.
  RECT bounds{};
  int moves = 0;
  // Closing just sets this flag. The web view and the other fields survive, so a test can still
  // examine them afterwards.
  bool closed = false;

  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    // The window gets a counted pointer to release, while the controller goes on holding the view.
    web_view->AddRef();
    *out = web_view.get();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT value) override { bounds = value; return S_OK; }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* out) override { *out = bounds; return S_OK; }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged(void) override { ++moves; return S_OK; }
  HRESULT STDMETHODCALLTYPE Close(void) override { closed = true; return S_OK; }
  // Accepted without being recorded, like MoveFocus below: the caller sees success, but a test
  // cannot tell that the call was made.
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override { return S_OK; }

  // Not called by the window.
  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(ICoreWebView2ZoomFactorChangedEventHandler*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(ICoreWebView2MoveFocusRequestedEventHandler*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_GotFocus(ICoreWebView2FocusChangedEventHandler*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_LostFocus(ICoreWebView2FocusChangedEventHandler*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(ICoreWebView2AcceleratorKeyPressedEventHandler*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND) override { return E_NOTIMPL; }
};

// Runs the completion handler before it returns, where WebView2 would call it later, so a test
// needs no message loop. Marked inline because it stands outside its class in a header that
// several sources may include.
inline HRESULT STDMETHODCALLTYPE Environment::CreateCoreWebView2Controller(
    HWND, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
  // The failure travels through the handler with a null controller, and the value returned is the
  // handler's own result, not creation_result. `made` keeps whatever it held before.
  if (FAILED(creation_result)) return handler->Invoke(creation_result, nullptr);
  *made.put() = new Controller;
  // The pointer is lent for the length of the call: `made` owns the controller, and a handler that
  // wants to keep it must take its own reference.
  return handler->Invoke(S_OK, made.get());
}

}  // namespace vantorell::win::doubles

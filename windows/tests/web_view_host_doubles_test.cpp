// The web-view host driven through test doubles of the WebView2 interfaces
// (webview2_doubles.hpp), on a window-less application: what it registers
// with the web view, and how it answers asset requests, page messages,
// navigations and new-window requests.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>
#include <vector>

#include "core/framework/bridge.hpp"
#include "core/framework/page_policy.hpp"
#include "platform/fake/headless_app.hpp"
#include "platform/windows/webview/host_rules.hpp"
#include "platform/windows/webview/web_view_host.hpp"
#include "webview2_doubles.hpp"

namespace vantorell::win {
namespace {

class WebViewHostDoublesTest : public ::testing::Test {
 protected:
  WebViewHostDoublesTest()
      : web_view_(doubles::adopt(new doubles::WebView)),
        environment_(doubles::adopt(new doubles::Environment)),
        host_(app_, "overlay", web_view_.get(), environment_.get()) {
    host_.attach();
  }

  std::string app_address(std::string_view path) const { return app_.origin() + std::string(path); }

  doubles::ResourceArgs* request(const std::string& uri) {
    auto* args = new doubles::ResourceArgs(uri);
    resource_args_.push_back(doubles::adopt(args));
    web_view_->on_resource->Invoke(web_view_.get(), args);
    return args;
  }
  void message(const std::string& source, const std::string& json) {
    auto args = doubles::adopt(new doubles::MessageArgs(source, json));
    web_view_->on_message->Invoke(web_view_.get(), args.get());
  }
  bool navigation_cancelled(const std::string& uri, bool by_user) {
    auto args = doubles::adopt(new doubles::NavigationArgs(uri, by_user));
    web_view_->on_navigation->Invoke(web_view_.get(), args.get());
    return args->cancel;
  }
  bool new_window_refused(const std::string& uri, bool by_user) {
    auto args = doubles::adopt(new doubles::NewWindowArgs(uri, by_user));
    web_view_->on_new_window->Invoke(web_view_.get(), args.get());
    return args->handled;
  }

  fake::HeadlessApp app_;
  ComRef<doubles::WebView> web_view_;
  ComRef<doubles::Environment> environment_;
  std::vector<ComRef<doubles::ResourceArgs>> resource_args_;
  WebViewHost host_;
};

TEST_F(WebViewHostDoublesTest, RegistersTheBridgeForEveryDocumentAndEveryEvent) {
  const std::string origin = app_.origin();
  ASSERT_EQ(web_view_->document_scripts.size(), 3u);
  EXPECT_EQ(web_view_->document_scripts[0], only_in_app_top_document(framework::ipc_bridge_script(), origin));
  EXPECT_EQ(web_view_->document_scripts[2], webview_relay_script(origin));
  EXPECT_EQ(web_view_->resource_filters, std::vector<std::string>{origin + "/*"});
  EXPECT_TRUE(web_view_->on_resource && web_view_->on_message && web_view_->on_navigation &&
              web_view_->on_new_window && web_view_->on_content);

  host_.navigate("index.html");
  EXPECT_EQ(web_view_->navigations, std::vector<std::string>{app_.page_url("index.html")});
}

TEST_F(WebViewHostDoublesTest, AssetRequestsAreAnsweredFromTheTable) {
  struct Case {
    const char* path;
    int status;
    const char* type;
    const char* body_part;
  };
  for (const Case& c : {Case{"/index.html", 200, "text/html", "<title>Vantorell test page</title>"},
                        Case{"/assets/page.js", 200, "text/javascript", ""},
                        Case{"/assets/page.css?v=3", 200, "text/css", ""},
                        Case{"/no/such/file.js", 404, "text/plain", "404"}}) {
    const auto* args = request(app_address(c.path));
    const auto* answer = args->answer();
    ASSERT_NE(answer, nullptr) << c.path;
    EXPECT_EQ(answer->status, c.status) << c.path;
    EXPECT_NE(answer->headers.find(std::string("Content-Type: ") + c.type), std::string::npos) << c.path;
    EXPECT_NE(answer->body.find(c.body_part), std::string::npos) << c.path;
    EXPECT_FALSE(answer->body.empty()) << c.path;
  }
  // The document, and it alone, carries the page's policy as a header of its own.
  const std::string policy_header = "Content-Security-Policy: " + framework::page_policy();
  EXPECT_EQ(request(app_address("/index.html"))->answer()->headers,
            "Content-Type: text/html\r\n" + policy_header);
  EXPECT_NE(framework::page_policy().find("connect-src http://127.0.0.1:8787 ws://127.0.0.1:8787;"),
            std::string::npos);
  for (const char* path : {"/assets/page.js", "/assets/page.css", "/no/such/file.js"}) {
    EXPECT_EQ(request(app_address(path))->answer()->headers.find("Content-Security-Policy"), std::string::npos)
        << path;
  }
  // The body is the whole decompressed asset, not a prefix of it.
  EXPECT_EQ(request(app_address("/assets/page.js"))->answer()->body,
            framework::load_asset("/assets/page.js")->bytes);
}

TEST_F(WebViewHostDoublesTest, AppMessagesAreAnsweredOnceAndForeignOnesNever) {
  const std::string call = R"({"id":41,"message":{"cmd":"no_such_command","args":{}}})";
  message(app_address("/index.html"), call);
  ASSERT_EQ(web_view_->posted_json.size(), 1u);
  const auto answer = boost::json::parse(web_view_->posted_json[0]).as_object();
  EXPECT_EQ(answer.at("id").to_number<int>(), 41);
  EXPECT_TRUE(answer.at("reply").is_string());

  // Another origin, a look-alike host, a document of no origin, and a text
  // that is not a relayed call get no answer at all.
  for (const std::string& source : {std::string("https://example.com/"), app_address(".example.com/"),
                                    std::string("about:blank"), std::string("")}) {
    message(source, call);
  }
  message(app_address("/index.html"), R"({"message":{"cmd":"x"}})");
  EXPECT_EQ(web_view_->posted_json.size(), 1u);
}

TEST_F(WebViewHostDoublesTest, NavigationsFollowThePolicy) {
  EXPECT_FALSE(navigation_cancelled(app_address("/index.html"), false));
  EXPECT_TRUE(app_.opened.empty());

  // A link the user follows leaves for the default browser; the web view stays.
  EXPECT_TRUE(navigation_cancelled("https://example.com/help", true));
  EXPECT_EQ(app_.opened, std::vector<std::string>{"https://example.com/help"});

  // Without the user's gesture a foreign address is neither shown nor opened.
  EXPECT_TRUE(navigation_cancelled("https://example.com/tracker", false));
  EXPECT_TRUE(navigation_cancelled("file:///C:/Windows/win.ini", true));
  EXPECT_EQ(app_.opened.size(), 1u);
}

TEST_F(WebViewHostDoublesTest, NewWindowsAreRefusedAndLinksOpenedOutside) {
  EXPECT_TRUE(new_window_refused(app_address("/index.html"), true));
  EXPECT_TRUE(new_window_refused("https://example.com/popup", false));
  EXPECT_TRUE(app_.opened.empty());
  EXPECT_TRUE(new_window_refused("https://example.com/manual", true));
  EXPECT_EQ(app_.opened, std::vector<std::string>{"https://example.com/manual"});
}

TEST_F(WebViewHostDoublesTest, BrowserKeysAndDeveloperToolsAreOffOutsideDebugBuilds) {
  // The fixture's host is a user's build; the page keeps its own messages
  // and the default context menu (copy, paste) without "Inspect".
  const auto& settings = *web_view_->settings.get();
  EXPECT_EQ(settings.accelerator_keys != FALSE, kDeveloperToolsByDefault);
  EXPECT_EQ(settings.dev_tools != FALSE, kDeveloperToolsByDefault);
#ifdef NDEBUG
  EXPECT_FALSE(kDeveloperToolsByDefault);
#endif
  EXPECT_TRUE(settings.context_menus);
  EXPECT_TRUE(settings.web_messages);
  EXPECT_FALSE(settings.host_objects);

  auto debug_view = doubles::adopt(new doubles::WebView);
  WebViewHost debug_host(app_, "overlay", debug_view.get(), environment_.get(), {}, true);
  debug_host.attach();
  EXPECT_TRUE(debug_view->settings->accelerator_keys);
  EXPECT_TRUE(debug_view->settings->dev_tools);
}

TEST_F(WebViewHostDoublesTest, ProcessFailuresReloadTheInterfaceOrEndIt) {
  std::vector<std::string> fatal;
  auto view = doubles::adopt(new doubles::WebView);
  WebViewHost host(app_, "overlay", view.get(), environment_.get(),
                   [&fatal](const std::string& text) { fatal.push_back(text); }, false);
  host.attach();
  ASSERT_TRUE(view->on_process_failed);
  const auto fail = [&](COREWEBVIEW2_PROCESS_FAILED_KIND kind, COREWEBVIEW2_PROCESS_FAILED_REASON reason, int code) {
    auto args = doubles::adopt(new doubles::ProcessFailedArgs(kind, reason, code));
    view->on_process_failed->Invoke(view.get(), args.get());
  };
  // A renderer that ended is replaced by reloading the page.
  fail(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED, COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED, 5);
  EXPECT_EQ(view->reloads, 1);
  // WebView2 restarts its GPU process by itself; a renderer that hangs may recover.
  fail(COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED, COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED, 1);
  fail(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE, COREWEBVIEW2_PROCESS_FAILED_REASON_UNRESPONSIVE, 0);
  EXPECT_EQ(view->reloads, 1);
  EXPECT_TRUE(fatal.empty());
  // Without its browser process the web view is gone: the user is told why.
  fail(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED, COREWEBVIEW2_PROCESS_FAILED_REASON_OUT_OF_MEMORY,
       0x20);
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_NE(fatal[0].find("the browser process ended (it ran out of memory, exit code 0x20)"), std::string::npos)
      << fatal[0];
  EXPECT_EQ(view->reloads, 1);
}

TEST_F(WebViewHostDoublesTest, ABatchOfEventsIsOneWebMessageAndNoScript) {
  const std::string batch = R"([["tts-start",null],["audio-levels",{"mic":0.5,"spk":0.25}]])";
  host_.post_events(batch);
  ASSERT_EQ(web_view_->posted_json.size(), 1u);
  EXPECT_EQ(boost::json::parse(web_view_->posted_json[0]), boost::json::parse(relayed_events(batch)));
  EXPECT_EQ(boost::json::parse(web_view_->posted_json[0]).as_object().at("events").as_string(), batch);
  EXPECT_TRUE(web_view_->executed_scripts.empty());
}

}  // namespace
}  // namespace vantorell::win

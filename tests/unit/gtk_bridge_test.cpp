// The page bridge script run in JavaScriptCore against the very texts that
// the native side sends it (answers and batches of events), and against the
// framework's real bridge, so that the two halves are tested together.
#ifdef VANTORELL_HAVE_GTK
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <jsc/jsc.h>

#include "core/framework/app.hpp"
#include "core/framework/bridge.hpp"
#include "core/framework/invoke.hpp"
#include "platform/fake/headless_app.hpp"
#include "platform/linux/main_thread.hpp"

namespace {
namespace json = boost::json;
using vantorell::Error;
using vantorell::Result;

// The little of the DOM that the bridge and its relay use: a document that
// runs its listeners synchronously and reports whether one cancelled the
// event, as dispatchEvent does.
constexpr std::string_view kDocumentStandIn = R"JS(
  var window = globalThis;
  function CustomEvent(type, init) {
    this.type = type;
    this.detail = init && init.detail !== undefined ? init.detail : null;
    this.cancelable = !!(init && init.cancelable);
    this.defaultPrevented = false;
  }
  CustomEvent.prototype.preventDefault = function () { if (this.cancelable) this.defaultPrevented = true; };
  var timers = [];
  function setTimeout(f, ms) { timers.push({ run: f, ms: ms }); }
  var document = {
    defaultView: globalThis,
    listeners: {},
    addEventListener: function (type, f) { (this.listeners[type] = this.listeners[type] || []).push(f); },
    dispatchEvent: function (e) {
      (this.listeners[e.type] || []).slice().forEach(function (f) { f(e); });
      return !e.defaultPrevented;
    }
  };
)JS";

// A bare JavaScriptCore context standing in for the page: `window` is the
// global object, the page's bridge talks to the relay through the document
// stand-in, and the script message handler is a stub that records each
// message and answers from a queue. The events handler keeps each message
// pending until the test answers it with a batch, as the native side does.
// (In the window the relay and the handlers live in a script world of their
// own.)
class PageBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = jsc_context_new();
    run(kDocumentStandIn);
    run(R"JS(
      var sent = [];
      var answers = [];
      var polls = 0;
      var pending = null;
      window.webkit = { messageHandlers: { vantorell: { postMessage: function (message) {
        sent.push(message);
        var answer = answers.shift();
        return answer instanceof Error ? Promise.reject(answer) : Promise.resolve(answer);
      } }, 'vantorell-events': { postMessage: function () {
        ++polls;
        return new Promise(function (resolve, reject) { pending = { resolve: resolve, reject: reject }; });
      } } } };
      function answerPoll(batch) {
        var held = pending;
        pending = null;
        if (batch instanceof Error) held.reject(batch); else held.resolve(batch);
      }
    )JS");
    run(vantorell::framework::page_relay_script());
    run(vantorell::framework::ipc_bridge_script());
  }
  void TearDown() override { g_object_unref(context_); }

  // Evaluates `code` (pending promise reactions run before this returns) and
  // gives its value as text; a thrown exception fails the test.
  std::string run(std::string_view code) {
    JSCValue* value = jsc_context_evaluate(context_, code.data(), static_cast<gssize>(code.size()));
    if (JSCException* exception = jsc_context_get_exception(context_)) {
      ADD_FAILURE() << "script threw: " << jsc_exception_get_message(exception);
      jsc_context_clear_exception(context_);
    }
    char* text = jsc_value_to_string(value);
    std::string result = text != nullptr ? text : "";
    g_free(text);
    g_object_unref(value);
    return result;
  }

  json::value run_json(std::string_view expression) {
    return json::parse(run("JSON.stringify(" + std::string(expression) + ")"));
  }

  void queue_answer(const std::string& reply) {
    run("answers.push(" + json::serialize(json::value(reply)) + ")");
  }

  // Answers the relay's pending events message with `batch`.
  void answer_poll(const std::string& batch) { run("answerPoll(" + json::serialize(json::value(batch)) + ")"); }

  JSCContext* context_ = nullptr;
};

TEST_F(PageBridgeTest, InvokeSendsCmdAndArgsAndUnwrapsTheNativeAnswers) {
  queue_answer(vantorell::framework::reply_text(json::value(json::array{1, "a"})));
  queue_answer(vantorell::framework::reply_text(Error{"Command plugin:window|close not allowed by ACL"}));
  queue_answer(vantorell::framework::reply_text(json::value(nullptr)));
  queue_answer("not json");
  run("answers.push(new Error('the page is gone'))");
  run(R"JS(
    var settled = {};
    function record(tag, promise) {
      promise.then(function (value) { settled[tag] = ['value', value]; },
                   function (reason) { settled[tag] = [typeof reason, reason]; });
    }
    var ipc = window.__VANTORELL_IPC__;
    record('value', ipc.invoke('read_file_bytes', { path: '/x' }));
    record('refused', ipc.invoke('plugin:window|close'));
    record('null', ipc.invoke('stop_capture', {}));
    record('garbled', ipc.invoke('list_audio_devices', {}));
    record('lost', ipc.invoke('open_log_dir', {}));
  )JS");

  EXPECT_EQ(run_json("sent"), json::parse(R"([
    {"cmd": "read_file_bytes", "args": {"path": "/x"}},
    {"cmd": "plugin:window|close", "args": {}},
    {"cmd": "stop_capture", "args": {}},
    {"cmd": "list_audio_devices", "args": {}},
    {"cmd": "open_log_dir", "args": {}}
  ])"));
  // Rejections carry the text itself, a string, exactly as native sent it.
  EXPECT_EQ(run_json("settled"), json::parse(R"({
    "value": ["value", [1, "a"]],
    "refused": ["string", "Command plugin:window|close not allowed by ACL"],
    "null": ["value", null],
    "garbled": ["string", "invalid answer from the native side"],
    "lost": ["string", "the page is gone"]
  })"));
}

TEST_F(PageBridgeTest, BatchesReachOnEventInOrderWithTheirPayloadsIntact) {
  // Texts that would break out of a script built by pasting strings together.
  const json::value payload = json::parse(
      R"({"text": "\");throw 1;//</script>\u2028\u2029'`${x}", "path": "C:\\a", "n": [1, -2.5, null, true]})");
  const std::string event = "debug-log\"); throw 2; //";
  const auto batch = [](const json::array& entries) { return json::serialize(entries); };
  // The relay waits for events from the start, one message at a time.
  EXPECT_EQ(run("polls"), "1");

  // Delivered before the page has set onEvent: nothing happens, nothing throws.
  answer_poll(batch({json::array{json::value(event), payload}, json::array{"tts-start", nullptr}}));
  EXPECT_EQ(run("polls"), "2");
  run(R"JS(
    var got = [];
    window.__VANTORELL_IPC__.onEvent = function (e, p) {
      if (p === 'throw') throw new Error('a handler failed');
      got.push([e, p]);
    };
  )JS");
  // A handler that throws costs the batch nothing; its error is still
  // thrown, later, as an uncaught one.
  answer_poll(batch({json::array{json::value(event), payload}, json::array{"tts-start", "throw"},
                     json::array{"audio-levels", json::value{{"mic", 0.25}}}}));
  answer_poll("[]");  // a message let go of without events
  answer_poll(R"([["tts-start", null]])");
  EXPECT_EQ(run("polls"), "5");
  EXPECT_EQ(run_json("got"), (json::array{json::array{json::value(event), payload},
                                           json::array{"audio-levels", json::value{{"mic", 0.25}}},
                                           json::array{"tts-start", nullptr}}));
  EXPECT_EQ(run("timers.length"), "1");
  EXPECT_EQ(run("var thrown; try { timers[0].run(); } catch (e) { thrown = e.message; } thrown"), "a handler failed");
}

TEST_F(PageBridgeTest, TheRelayOfADocumentThatIsGoneStopsPosting) {
  // The page reloaded: the native side lets the old document's message go
  // with an empty batch, and a stray batch may still reach it.
  run("var seen = 0; document.addEventListener('vantorell:events', function () { ++seen; });");
  run("document.defaultView = null");
  answer_poll("[]");
  EXPECT_EQ(run("polls + ' ' + (pending === null)"), "1 true");
  run("document.defaultView = globalThis; timers.length = 0");
  EXPECT_EQ(run("seen"), "0");
}

TEST_F(PageBridgeTest, AFailedEventsMessageIsPostedAgainAfterAPause) {
  run("answerPoll(new Error('no handler'))");
  EXPECT_EQ(run("polls"), "1");  // not at once: that would spin
  EXPECT_EQ(run("timers.length + ' ' + timers[0].ms"), "1 1000");
  run("timers.shift().run()");
  EXPECT_EQ(run("polls"), "2");
}

TEST_F(PageBridgeTest, ThePageCannotReplaceTheBridge) {
  run(R"JS(
    var first = window.__VANTORELL_IPC__;
    window.__VANTORELL_IPC__ = { invoke: function () { return 'fake'; } };
    try { delete window.__VANTORELL_IPC__; } catch (e) {}
  )JS");
  run(vantorell::framework::ipc_bridge_script());  // a second injection keeps the first object
  EXPECT_EQ(run("window.__VANTORELL_IPC__ === first"), "true");
}

TEST_F(PageBridgeTest, CallEventsThatAreNotTheBridgesAreIgnored) {
  run(R"JS(
    var stray = [];
    [null, 'not json', '{"message": {"cmd": "x"}}', '{"id": "1", "message": {"cmd": "x"}}', '{"id": 1}']
      .forEach(function (detail) {
        var e = new CustomEvent('vantorell:call', { detail: detail, cancelable: true });
        stray.push(document.dispatchEvent(e));
      });
    document.dispatchEvent(new CustomEvent('vantorell:answer', { detail: '{"id": 99, "reply": "x"}' }));
    document.dispatchEvent(new CustomEvent('vantorell:answer', { detail: 'garbage' }));
    var got = [];
    window.__VANTORELL_IPC__.onEvent = function (e, p) { got.push([e, p]); };
    [null, 'garbage', '{"a": 1}', '[1, ["x"], [null, 2], "y"]'].forEach(function (detail) {
      document.dispatchEvent(new CustomEvent('vantorell:events', { detail: detail }));
    });
  )JS");
  EXPECT_EQ(run_json("got"), json::array());
  // None was taken (all left uncancelled) and none reached the handler.
  EXPECT_EQ(run_json("stray"), json::parse("[true, true, true, true, true]"));
  EXPECT_EQ(run_json("sent"), json::array());
}

TEST(PageBridge, ACallWithoutTheRelayFailsAtOnce) {
  // A page without the relay, e.g. a frame the relay was not injected into.
  JSCContext* context = jsc_context_new();
  auto evaluate = [&](std::string_view code) {
    g_object_unref(jsc_context_evaluate(context, code.data(), static_cast<gssize>(code.size())));
  };
  evaluate(kDocumentStandIn);
  evaluate(vantorell::framework::ipc_bridge_script());
  evaluate("var got; window.__VANTORELL_IPC__.invoke('plugin:app|version').catch(function (e) { got = e; });");
  JSCValue* got = jsc_context_evaluate(context, "got", -1);
  char* text = jsc_value_to_string(got);
  EXPECT_STREQ(text, "the native bridge is not available");
  g_free(text);
  g_object_unref(got);
  g_object_unref(context);
}

// The page's bridge script and the framework's bridge together: a message
// reaches a headless application as WebKit hands it over (the message's
// JSON), and replies and events come back as WebKit delivers them (strings
// answering the posts).
class PageWithNativeSideTest : public PageBridgeTest {
 protected:
  void SetUp() override {
    PageBridgeTest::SetUp();
    JSCValue* post = jsc_value_new_function(context_, "nativePost", G_CALLBACK(&PageWithNativeSideTest::post), this,
                                            nullptr, JSC_TYPE_VALUE, 1, JSC_TYPE_VALUE);
    jsc_context_set_value(context_, "nativePost", post);
    g_object_unref(post);
    run("window.webkit.messageHandlers.vantorell.postMessage = function (m) { return Promise.resolve(nativePost(m)); };");
  }

  static JSCValue* post(JSCValue* message, gpointer self) {
    auto* test = static_cast<PageWithNativeSideTest*>(self);
    char* json = jsc_value_to_json(message, 0);
    std::string reply = "no reply";
    test->app_->on_page_message(vantorell::framework::kMainWindowLabel, vantorell::framework::kAppPageUrl,
                                json != nullptr ? json : "", [&](const std::string& text) { reply = text; });
    g_free(json);
    return jsc_value_new_string(test->context_, reply.c_str());
  }

  std::shared_ptr<vantorell::fake::HeadlessApp> app_ = std::make_shared<vantorell::fake::HeadlessApp>();
};

TEST_F(PageWithNativeSideTest, CallsRepliesAndEventsTravelTheWholeWay) {
  run(R"JS(
    var ipc = window.__VANTORELL_IPC__;
    var settled = {};
    function record(name, promise) {
      promise.then(function (v) { settled[name] = ['value', v]; },
                   function (e) { settled[name] = [typeof e, e]; });
    }
    var got = [];
    ipc.onEvent = function (e, p) { got.push([e, p]); };
    record('version', ipc.invoke('plugin:app|version'));
    record('refused', ipc.invoke('plugin:window|close', {}));
    record('size', ipc.invoke('plugin:window|set_size', { width: 880, height: 620 }));
    record('listen', ipc.invoke('plugin:event|listen', { event: 'audio-level' }));
  )JS");
  EXPECT_EQ(run_json("settled"), json::parse(R"({
    "version": ["value", "1.2.0"],
    "refused": ["string", "Command plugin:window|close not allowed by ACL"],
    "size": ["value", null],
    "listen": ["value", 1]
  })"));
  EXPECT_EQ(app_->overlay->width, 880);

  app_->emit("audio-level", json::value{{"mic", 0.5}, {"text", "\");throw 1;//"}});
  app_->emit("scan-round", json::value(1));  // not listened to
  for (const auto& batch : app_->overlay->page_batches()) answer_poll(batch);
  EXPECT_EQ(run_json("got"), json::parse(R"([["audio-level", {"mic": 0.5, "text": "\");throw 1;//"}]])"));
}

// An application whose main thread is the GLib loop, as in the window, and
// that has nothing else: what the tasks posted to it go through.
class GlibLoopApp final : public vantorell::framework::App {
 public:
  std::filesystem::path log_dir;

 protected:
  std::optional<std::filesystem::path> app_log_dir_impl() const override { return log_dir; }
  void dispatch_impl(std::function<void()> task) override { vantorell::gtk::run_on_main_thread(std::move(task)); }
  Result<std::unique_ptr<vantorell::framework::Window>> create_window_impl(
      const vantorell::framework::WindowConfig& /*config*/) override {
    return Error{"no windows"};
  }
  vantorell::Status create_tray_impl(const vantorell::framework::TrayConfig& /*config*/,
                                     const vantorell::framework::RawIcon& /*icon*/) override {
    return Error{"no tray"};
  }
  vantorell::Status set_tray_menu_impl(const std::vector<vantorell::framework::TrayMenuItem>& /*items*/) override {
    return Error{"no tray"};
  }
  void set_default_window_icon_impl(const vantorell::framework::RawIcon& /*icon*/) override {}
  vantorell::Status open_impl(const std::string& /*url_or_path*/) override { return Error{"nothing opens"}; }
  void run_impl() override {}
  void quit_impl(int /*code*/) override {}
};

std::string read_all(const std::filesystem::path& dir) {
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return text;
}

TEST(MainThreadTasks, AThrowingTaskIsLoggedAndTheLoopGoesOn) {
  auto app = std::make_shared<GlibLoopApp>();
  app->log_dir = std::filesystem::path(testing::TempDir()) / "vantorell-glib-task-log";
  std::filesystem::remove_all(app->log_dir);
  std::vector<int> ran;
  app->dispatch([&] { ran.push_back(1); });
  app->dispatch([] { throw std::runtime_error("task exploded"); });
  app->dispatch([&] { ran.push_back(3); });
  for (int turn = 0; turn < 10 && ran.size() < 2; ++turn) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));
  EXPECT_NE(read_all(app->log_dir).find("] [app] main-thread task failed: task exploded\n"), std::string::npos);
}

}  // namespace
#endif  // VANTORELL_HAVE_GTK

// The framework's portable base, run through the headless backend: the page
// bridge (answers exactly once, whatever the command does), event delivery
// to the page, the navigation policy and the origin check, windows and the
// tray from the configuration, and the end of the event loop.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/framework/app.hpp"
#include "core/framework/bridge.hpp"
#include "core/framework/context.hpp"
#include "core/framework/invoke.hpp"
#include "core/framework/navigation.hpp"
#include "platform/fake/headless_app.hpp"

namespace {
namespace json = boost::json;
namespace fw = vantorell::framework;
using vantorell::fake::HeadlessApp;

// The verdict depends on the address and the gesture together. An https address is opened
// externally when the user clicked and ignored when the page went there by itself, while the
// window's own page is allowed either way. The rows that differ from that page in one part (host,
// port, path) pin down which parts have to match: scheme and host match in any letter case, and
// the query and fragment are left out of the comparison.
TEST(NavigationPolicy, TheWindowStaysOnItsOwnPagesAndSendsUserWebLinksOut) {
  struct Case {
    const char* uri;
    bool user_gesture;
    fw::NavigationVerdict verdict;
  };
  const Case cases[] = {
      {"vantorell://localhost/index.html", false, fw::NavigationVerdict::Allow},
      {"VANTORELL://LocalHost/index.html#x", false, fw::NavigationVerdict::Allow},
      {"vantorell://localhost/index.html?q=1", true, fw::NavigationVerdict::Allow},
      // Other paths of the own origin, a relative link in service text
      // among them, would leave an error page in the window.
      {"vantorell://localhost", false, fw::NavigationVerdict::Ignore},
      {"vantorell://localhost/no-such-page", true, fw::NavigationVerdict::Ignore},
      {"vantorell://localhost/assets/page.js", true, fw::NavigationVerdict::Ignore},
      {"vantorell://localhost:8080/index.html", false, fw::NavigationVerdict::Ignore},
      {"vantorell://evil/index.html", true, fw::NavigationVerdict::Ignore},
      {"vantorell:///index.html", false, fw::NavigationVerdict::Ignore},
      {"https://example.com/privacy", true, fw::NavigationVerdict::OpenExternally},
      {"http://127.0.0.1:8000/", true, fw::NavigationVerdict::OpenExternally},
      {"mailto:help@example.com", true, fw::NavigationVerdict::Ignore},
      {"tel:+15550100", true, fw::NavigationVerdict::Ignore},
      // Without a click, a page (or a subframe) going elsewhere goes nowhere.
      {"https://example.com/", false, fw::NavigationVerdict::Ignore},
      {"file:///etc/passwd", true, fw::NavigationVerdict::Ignore},
      {"data:text/html,<script>1</script>", true, fw::NavigationVerdict::Ignore},
      {"javascript:alert(1)", true, fw::NavigationVerdict::Ignore},
      {"ftp://example.com/", true, fw::NavigationVerdict::Ignore},
      {"about:blank", true, fw::NavigationVerdict::Ignore},
      {"blob:vantorell://localhost/0d1c", true, fw::NavigationVerdict::Ignore},
      {"", true, fw::NavigationVerdict::Ignore},
  };
  auto app = std::make_shared<HeadlessApp>();
  for (const auto& c : cases) {
    // The row's address and gesture are added to a failure, since the line number alone would not
    // tell which row of the table broke.
    EXPECT_EQ(app->judge_navigation(c.uri, c.user_gesture), c.verdict) << c.uri << " gesture=" << c.user_gesture;
  }
}

TEST(NavigationPolicy, OriginIsSchemeHostAndPort) {
  const std::pair<const char*, const char*> cases[] = {
      {"vantorell://localhost/index.html?a=1#b", "vantorell://localhost"},
      {"VANTORELL://LOCALHOST/", "vantorell://localhost"},
      {"https://Example.com:8443/x", "https://example.com:8443"},
      {"about:blank", ""},
      {"not a uri", ""},
  };
  for (const auto& [uri, origin] : cases) EXPECT_EQ(fw::origin_of(uri), origin) << uri;
}


// The key is the path alone, percent-decoded: "/assets/a%20b.js" asks for "/assets/a b.js", and a
// bare origin asks for "/". A foreign scheme, host or port gives nullopt, so a caller can tell
// "not ours" from a path that has no asset behind it.
TEST(NavigationPolicy, AssetsAreServedOnlyForTheOwnOrigin) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"vantorell://localhost/index.html?x=1#y", "/index.html"},
      {"vantorell://localhost", "/"},
      {"vantorell://LOCALHOST/assets/a%20b.js", "/assets/a b.js"},
      {"vantorell://localhost:1/index.html", std::nullopt},
      {"vantorell://other/index.html", std::nullopt},
      {"https://localhost/index.html", std::nullopt},
      {"not a uri", std::nullopt},
  };
  for (const auto& [uri, key] : cases) EXPECT_EQ(fw::asset_key_for(uri, fw::kAppOrigin), key) << uri;
  // A backend whose origin is another one finds nothing under the scheme.
  EXPECT_EQ(fw::asset_key_for("vantorell://localhost/index.html", "https://vantorell.localhost"), std::nullopt);

  // From here on the whole lookup is tested: asset_for has to accept the address's origin and then
  // find the file, and it brings the media type along with it.
  auto app = std::make_shared<HeadlessApp>();
  auto page = app->asset_for("vantorell://localhost/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->media_type, "text/html");
  EXPECT_FALSE(app->asset_for("https://example.com/index.html"));
}

// What the page receives for its calls, in order.
struct PageReplies {
  // Replies are kept parsed, so tests compare them by value and neither spacing nor the order of
  // members matters.
  std::vector<json::value> replies;
  // The sink holds a pointer to this object. It must stay where it is, and outlive the app's use
  // of the sink, for as long as answers may still come.
  fw::PageReplySink sink() {
    return [this](const std::string& text) { replies.push_back(json::parse(text)); };
  }
};

// By default a message comes from the application's own page in the main window. Tests pass
// another uri to play a foreign page. Each call makes a new sink, but all sinks of one PageReplies
// append to the same list, which therefore shows the order of the answers.
void post(HeadlessApp& app, PageReplies& page, const std::string& message,
          const std::string& uri = fw::kAppPageUrl, const std::string& label = fw::kMainWindowLabel) {
  app.on_page_message(label, uri, message, page.sink());
}

// Ten messages go in and ten replies are expected. Comparing the whole list catches a missing
// answer, a double answer and a wrong order at once. No loop is run in between, so the headless
// app has to have answered by the time the list is read.
TEST(PageBridge, AnswersEachMessageOnceInTheWireFormat) {
  auto app = std::make_shared<HeadlessApp>();
  PageReplies page;
  post(*app, page, R"({"cmd":"plugin:app|version","args":{}})");
  post(*app, page, R"({"cmd":"plugin:app|version"})");  // args may be left out
  post(*app, page, R"({"cmd":"plugin:app|version"})", "https://example.com/");
  post(*app, page, R"({"cmd":"plugin:window|close","args":{}})");
  post(*app, page, R"({"cmd":"no_such_command","args":{}})");
  // Five ways to be no valid message: empty text, JSON that is not an object, a cmd that is not a
  // string, no cmd at all, and an object that is not closed. They share one error text, and a
  // message that cannot be read is still answered.
  for (const char* garbled : {"", "[]", "{\"cmd\":1}", "{\"args\":{}}", "{\"cmd\":\"x\""}) post(*app, page, garbled);

  // The version is written out here and again in the test of the served origin, so both have to
  // follow when the application's version changes.
  const json::value ok = json::parse(R"({"ok":true,"value":"1.2.0"})");
  const auto refused = [](const char* text) { return json::value{{"ok", false}, {"error", text}}; };
  const std::vector<json::value> expected{
      ok,
      ok,
      refused("Command plugin:app|version not allowed by ACL"),
      refused("Command plugin:window|close not allowed by ACL"),
      refused("Command no_such_command not found"),
      refused(fw::kInvalidMessageText),
      refused(fw::kInvalidMessageText),
      refused(fw::kInvalidMessageText),
      refused(fw::kInvalidMessageText),
      refused(fw::kInvalidMessageText),
  };
  EXPECT_EQ(page.replies, expected);
}

// A window whose operations throw, standing in for any command that throws
// on its way through the dispatcher.
class ThrowingWindow final : public fw::Window {
 public:
  // `ready`: whether the page can take events now (else they wait).
  ThrowingWindow(fw::App& app, std::vector<std::string>& page, const bool& ready)
      : app_(app), page_(page), ready_(ready) {}
  std::string label() const override { return fw::kMainWindowLabel; }
  // A standard exception carries a text, and the page gets exactly that text as its error.
  vantorell::Status show() override { throw std::runtime_error("show exploded"); }
  // An int is no std::exception, so a handler for that type alone would miss it. It has no text to
  // pass on, which is why the answer then reads "unknown exception".
  vantorell::Status hide() override { throw 42; }
  vantorell::Status set_focus() override { return {}; }
  vantorell::Status minimize() override { return {}; }
  vantorell::Status set_size(double, double) override { return {}; }
  vantorell::Status start_dragging() override { return {}; }
  bool is_visible() const override { return true; }
  vantorell::Status set_content_protected(bool) override { return vantorell::make_error("no"); }
  // One call of hand_over_events delivers one step of the queue, a batch and the answers held
  // right behind it. The loop goes on until it returns false, because an answer in the middle
  // splits the waiting events into several batches. The "events " prefix tells batches from
  // replies in the shared list.
  void events_waiting() override {
    if (!ready_) return;
    while (app_.hand_over_events(label(), [this](const std::string& batch) { page_.push_back("events " + batch); })) {
    }
  }

 private:
  fw::App& app_;
  std::vector<std::string>& page_;
  // This is a reference and not a copy, so a test can flip the app's page_takes_events after the
  // window was made and the window sees the change.
  const bool& ready_;
};

// The headless loop with queued main-thread tasks, to see that answers
// reach the page on the main thread only, and a window that throws.
class QueuedApp final : public fw::App {
 public:
  std::vector<std::string> page;  // what reached the page, in order
  bool page_takes_events = true;
  // Nothing locks this list. A test that emits from another thread has to join it before it
  // touches the queue again.
  std::vector<std::function<void()>> queue;
  // The task is moved out and erased before it runs, because it may dispatch further tasks: a
  // push_back can move the vector's storage and would leave a reference to its front dangling.
  // Tasks added on the way run in the same call, so the queue is empty on return.
  void run_queue() {
    while (!queue.empty()) {
      auto task = std::move(queue.front());
      queue.erase(queue.begin());
      task();
    }
  }
  std::optional<int> quit_code;
  // A test that plays a backend with another origin sets this before it sends the first message,
  // since the app asks origin_impl for it.
  std::string served_origin = fw::kAppOrigin;

 protected:
  std::string origin_impl() const override { return served_origin; }
  void dispatch_impl(std::function<void()> task) override { queue.push_back(std::move(task)); }
  // The configuration is ignored, and the window's label is always kMainWindowLabel. The window
  // gets references to page and page_takes_events, so it must not be used after this app is gone.
  vantorell::Result<std::unique_ptr<fw::Window>> create_window_impl(const fw::WindowConfig&) override {
    return std::unique_ptr<fw::Window>(std::make_unique<ThrowingWindow>(*this, page, page_takes_events));
  }
  vantorell::Status create_tray_impl(const fw::TrayConfig&, const fw::RawIcon&) override { return {}; }
  vantorell::Status set_tray_menu_impl(const std::vector<fw::TrayMenuItem>&) override { return {}; }
  void set_default_window_icon_impl(const fw::RawIcon&) override {}
  vantorell::Status open_impl(const std::string&) override { return {}; }
  void run_impl() override { run_queue(); }
  void quit_impl(int code) override { quit_code = code; }
};

TEST(PageBridge, AThrowingCommandIsAnsweredWithItsTextOnTheMainThread) {
  auto app = std::make_shared<QueuedApp>();
  ASSERT_TRUE(app->create_window(fw::build_app_context().overlay).ok());
  // Replies go into the same list as the window's event batches, marked by their prefix. That is
  // what makes the order between the two visible.
  const auto sink = [&](const std::string& text) { app->page.push_back("reply " + text); };
  app->on_page_message("overlay", fw::kAppPageUrl, R"({"cmd":"plugin:window|show"})", sink);
  app->on_page_message("overlay", fw::kAppPageUrl, R"({"cmd":"plugin:window|hide"})", sink);
  EXPECT_TRUE(app->page.empty());  // nothing before the main thread's turn
  // Both commands throw on their way through this call. The exceptions have to be turned into
  // answers before they leave the task, or they would come out of run_queue and fail the test.
  app->run_queue();
  EXPECT_EQ(app->page, (std::vector<std::string>{R"(reply {"ok":false,"error":"show exploded"})",
                                                 R"(reply {"ok":false,"error":"unknown exception"})"}));
}

TEST(PageBridge, EventsAndAnswersReachThePageInTheOrderTheyWereMade) {
  auto app = std::make_shared<QueuedApp>();
  ASSERT_TRUE(app->create_window(fw::build_app_context().overlay).ok());
  const auto sink = [&](const std::string& text) { app->page.push_back("reply " + text); };
  // An event is delivered to a page that listens for it, so the subscription comes first. Its own
  // answer is checked and then cleared, to keep it out of the list compared at the end.
  app->on_page_message("overlay", fw::kAppPageUrl, R"({"cmd":"plugin:event|listen","args":{"event":"tts-start"}})", sink);
  app->run_queue();
  ASSERT_EQ(app->page.size(), 1U);
  app->page.clear();

  // Emitted on a worker thread: queued for the main thread, before the
  // answer to a call that came in after it.
  std::thread worker([&] { app->emit("tts-start", json::value(1)); });
  // Joining here fixes the order: the emit is complete before the call below comes in, so the
  // event has to come first in the result.
  worker.join();
  app->on_page_message("overlay", fw::kAppPageUrl, R"({"cmd":"plugin:app|name"})", sink);
  EXPECT_TRUE(app->page.empty());
  app->run_queue();
  EXPECT_EQ(app->page, (std::vector<std::string>{R"(events [["tts-start",1]])",
                                                 R"(reply {"ok":true,"value":"Vantorell"})"}));
}

TEST(PageEvents, EventsWaitForAPageThatCannotTakeThemWithTheAnswersMadeAfterThem) {
  auto app = std::make_shared<QueuedApp>();
  ASSERT_TRUE(app->create_window(fw::build_app_context().overlay).ok());
  const auto sink = [&](const std::string& text) { app->page.push_back("reply " + text); };
  for (const char* event : {"tts-start", "audio-levels"}) {
    app->on_page_message("overlay", fw::kAppPageUrl,
                         std::string(R"({"cmd":"plugin:event|listen","args":{"event":")") + event + "\"}}", sink);
  }
  app->run_queue();
  app->page.clear();
  app->page_takes_events = false;
  // The two level events become one, at the place of the later: levels 0.1/0.2, tts-start, levels
  // 0.3/0.4 is handed over as tts-start, levels 0.3/0.4. An event of another kind in between does
  // not stop the merging, whereas a held answer does.
  app->emit("audio-levels", json::value{{"mic", 0.1}, {"spk", 0.2}});
  app->emit("tts-start", nullptr);
  app->emit("audio-levels", json::value{{"mic", 0.3}, {"spk", 0.4}});
  app->on_page_message("overlay", fw::kAppPageUrl, R"({"cmd":"plugin:app|name"})", sink);
  app->run_queue();
  EXPECT_TRUE(app->page.empty());  // the answer waits behind the events

  app->page_takes_events = true;
  // An unknown label returns false and takes nothing from the other window's queue, as the two
  // entries checked below show.
  EXPECT_FALSE(app->hand_over_events("no-such-window", [](const std::string&) {}));
  // The test plays the backend here. Setting the flag alone moves nothing; the window has to be
  // told to fetch what waits.
  app->window("overlay")->events_waiting();
  ASSERT_EQ(app->page.size(), 2U);
  // This compares the text itself, not parsed JSON, so it depends on how Boost.JSON writes a
  // double: 0.3 comes out as 3E-1.
  EXPECT_EQ(app->page[0], R"(events [["tts-start",null],["audio-levels",{"mic":3E-1,"spk":4E-1}]])");
  EXPECT_EQ(app->page[1], R"(reply {"ok":true,"value":"Vantorell"})");
  EXPECT_FALSE(app->hand_over_events("overlay", [](const std::string&) {}));
}

TEST(PageEvents, AnEventOfANewSubscriptionNeverOvertakesTheAnswerThatMadeIt) {
  auto app = std::make_shared<QueuedApp>();
  ASSERT_TRUE(app->create_window(fw::build_app_context().overlay).ok());
  const auto sink = [&](const std::string& text) { app->page.push_back("reply " + text); };
  app->on_page_message("overlay", fw::kAppPageUrl, R"({"cmd":"plugin:event|listen","args":{"event":"audio-levels"}})", sink);
  app->run_queue();
  app->page.clear();
  // The channel is between two batches: a level waits, the page subscribes
  // to "tracking-id", and one is emitted at once.
  app->page_takes_events = false;
  app->emit("audio-levels", json::value{{"mic", 0.1}});
  app->on_page_message("overlay", fw::kAppPageUrl, R"({"cmd":"plugin:event|listen","args":{"event":"tracking-id"}})", sink);
  // After this run the subscription is in force, although its answer is still held behind the
  // waiting level. The emit that follows is therefore queued, and it must come out after that
  // answer.
  app->run_queue();
  app->emit("tracking-id", json::value("trk-1"));
  app->emit("audio-levels", json::value{{"mic", 0.2}});  // after the answer: not merged into the first
  app->run_queue();
  EXPECT_TRUE(app->page.empty());

  app->page_takes_events = true;
  app->window("overlay")->events_waiting();
  // The held answer cuts the queue in two. Without the cut, the level 0.2 would have replaced 0.1
  // and a "tracking-id" could have reached a page that does not yet know its subscription exists.
  EXPECT_EQ(app->page, (std::vector<std::string>{R"(events [["audio-levels",{"mic":1E-1}]])",
                                                 R"(reply {"ok":true,"value":2})",
                                                 R"(events [["tracking-id","trk-1"],["audio-levels",{"mic":2E-1}]])"}));
}

TEST(PageEvents, AReloadDropsTheWaitingEventsButAnswersTheCallsBehindThem) {
  auto app = std::make_shared<QueuedApp>();
  ASSERT_TRUE(app->create_window(fw::build_app_context().overlay).ok());
  const auto sink = [&](const std::string& text) { app->page.push_back("reply " + text); };
  app->on_page_message("overlay", fw::kAppPageUrl, R"({"cmd":"plugin:event|listen","args":{"event":"tts-start"}})", sink);
  app->run_queue();
  app->page.clear();
  app->page_takes_events = false;
  app->emit("tts-start", nullptr);
  app->on_page_message("overlay", fw::kAppPageUrl, R"({"cmd":"plugin:app|name"})", sink);
  app->run_queue();
  EXPECT_TRUE(app->page.empty());

  // Loading a new document does three things: it drops the waiting events, sends the held answers
  // before it returns (no queue is run before the check), and forgets the old document's
  // subscriptions. The checks below take them in turn.
  app->page_loaded("overlay");
  EXPECT_EQ(app->page, std::vector<std::string>{R"(reply {"ok":true,"value":"Vantorell"})"});
  EXPECT_FALSE(app->hand_over_events("overlay", [](const std::string&) {}));
  // The new document has not subscribed: nothing is queued for it.
  app->emit("tts-start", nullptr);
  app->run_queue();
  EXPECT_FALSE(app->hand_over_events("overlay", [](const std::string&) {}));
}

TEST(PageEvents, APageThatFloodsCallsAndStopsTakingIsRefusedAtOnceAndAnswersInOrderLater) {
  auto app = std::make_shared<QueuedApp>();
  ASSERT_TRUE(app->create_window(fw::build_app_context().overlay).ok());
  std::vector<std::string> refused;  // answers that came back inside the call
  const auto sink = [&](const std::string& text) { app->page.push_back("reply " + text); };
  app->on_page_message("overlay", fw::kAppPageUrl, R"({"cmd":"plugin:event|listen","args":{"event":"tts-start"}})", sink);
  app->run_queue();
  app->page.clear();

  // The page stops taking with an event waiting; its calls' answers wait
  // behind it, up to the bound; past it, each call is answered at once.
  app->page_takes_events = false;
  app->emit("tts-start", json::value(0));
  const std::size_t extra = 50;
  for (std::size_t i = 0; i < fw::kMaxWaitingCalls + extra; ++i) {
    // An admitted call needs the queue to run before its answer can reach the page, so a list that
    // grows inside on_page_message means a refusal. This tells the two apart without reading the
    // text.
    const std::size_t before = app->page.size();
    app->on_page_message("overlay", fw::kAppPageUrl, R"({"cmd":"plugin:app|name"})", sink);
    if (app->page.size() > before) refused.push_back(app->page.back());
  }
  app->run_queue();
  // The first kMaxWaitingCalls calls are admitted and the 50 after them refused. Running the queue
  // adds nothing to the page: the admitted calls have been carried out, but their answers stay
  // behind event 0.
  ASSERT_EQ(refused.size(), extra);
  EXPECT_EQ(refused.front(), std::string("reply ") + R"({"ok":false,"error":")" + fw::kTooManyCallsText + "\"}");
  EXPECT_EQ(app->page.size(), extra);

  // Events keep coming while nothing is taken, more than the event bound:
  // each emit returns.
  for (int i = 1; i <= 20; ++i) app->emit("tts-start", json::value(i));
  app->run_queue();

  // The page takes again: the first event, every held answer in order, then
  // the rest of the events.
  app->page.clear();
  app->page_takes_events = true;
  app->window("overlay")->events_waiting();
  // The two extra entries are the event batches around the answers: event 0 alone in front, and
  // the events emitted later together in one batch at the end.
  ASSERT_EQ(app->page.size(), fw::kMaxWaitingCalls + 2);
  EXPECT_EQ(app->page.front(), R"(events [["tts-start",0]])");
  for (std::size_t i = 1; i <= fw::kMaxWaitingCalls; ++i) {
    ASSERT_EQ(app->page[i], R"(reply {"ok":true,"value":"Vantorell"})") << i;
  }
  EXPECT_TRUE(app->page.back().starts_with(R"(events [["tts-start",1],)"));

  // Their places are free again: a new call runs and is answered.
  app->page.clear();
  // A call's place is given back when its answer has gone out. Were the places kept, this call
  // would be refused as well.
  app->on_page_message("overlay", fw::kAppPageUrl, R"({"cmd":"plugin:app|name"})", sink);
  app->run_queue();
  EXPECT_EQ(app->page, std::vector<std::string>{R"(reply {"ok":true,"value":"Vantorell"})"});
}

// With another origin served, the roles swap: the page under the served origin is the
// application's own and the one under the built-in scheme is foreign. Messages, page addresses,
// navigation and assets all have to follow the same origin, or a page could load and then be
// refused its calls.
TEST(PageBridge, TheOriginTheBackendServesIsTheApplicationsOwn) {
  auto app = std::make_shared<QueuedApp>();
  app->served_origin = "https://vantorell.localhost";
  const auto sink = [&](const std::string& text) { app->page.push_back(text); };
  for (const char* page : {"https://vantorell.localhost/index.html", "vantorell://localhost/index.html"}) {
    app->on_page_message("overlay", page, R"({"cmd":"plugin:app|version"})", sink);
    app->on_page_message("overlay", page, R"({"cmd":"no_such_command"})", sink);
  }
  app->run_queue();
  // The foreign page is refused before the command is looked up: for no_such_command it reads "not
  // allowed by ACL", where the own page reads "not found". A foreign page thus cannot learn which
  // commands exist. No window was created, and the answers still arrive through the sink.
  EXPECT_EQ(app->page, (std::vector<std::string>{
                           R"({"ok":true,"value":"1.2.0"})",
                           R"({"ok":false,"error":"Command no_such_command not found"})",
                           R"({"ok":false,"error":"Command plugin:app|version not allowed by ACL"})",
                           R"({"ok":false,"error":"Command no_such_command not allowed by ACL"})",
                       }));
  EXPECT_EQ(app->page_url("index.html"), "https://vantorell.localhost/index.html");
  EXPECT_EQ(app->judge_navigation("https://vantorell.localhost/index.html#/profile", false), fw::NavigationVerdict::Allow);
  EXPECT_EQ(app->judge_navigation("vantorell://localhost/index.html", false), fw::NavigationVerdict::Ignore);
  EXPECT_TRUE(app->asset_for("https://vantorell.localhost/index.html"));
  EXPECT_FALSE(app->asset_for("vantorell://localhost/index.html"));
}

TEST(PageEvents, OnlyListenedEventsReachThePageAndAReloadForgetsThem) {
  auto app = std::make_shared<HeadlessApp>();
  PageReplies page;
  app->emit("audio-level", json::value(0.5));  // nobody listens yet
  post(*app, page, R"({"cmd":"plugin:event|listen","args":{"event":"audio-level"}})");
  std::thread worker([&] { app->emit("audio-level", json::value(0.25)); });
  worker.join();
  app->emit("scan-round", json::value(1));
  app->page_loaded(fw::kMainWindowLabel);
  app->emit("audio-level", json::value(0.75));

  const auto batches = app->overlay->page_batches();
  ASSERT_EQ(batches.size(), 1U);
  EXPECT_EQ(json::parse(batches[0]), json::parse(R"([["audio-level",0.25]])"));
  EXPECT_EQ(app->count("audio-level"), 3U);  // every emit is seen, delivered or not
}

// A name outside the page's event map is a mistake of the program: a debug
// build ends at once, a release build says so in a log line; neither sends.
TEST(PageEvents, AnUnknownNameIsFatalInADebugBuildAndALogLineInARelease) {
  // EXPECT_DEATH runs the call in a child process, so the test itself goes on. Passing the fatal
  // flag by hand lets both behaviours be checked in whichever build this is.
  EXPECT_DEATH(fw::refuse_unknown_event("audio-levle", nullptr, true), "unknown event audio-levle");
  testing::internal::CaptureStderr();
  fw::refuse_unknown_event("audio-levle", nullptr, false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ipc] emit: unknown event audio-levle, not sent\n");

  auto app = std::make_shared<HeadlessApp>();
  PageReplies page;
  // The page listens for the misspelt name first. Otherwise the empty batch list at the end would
  // prove nothing, as an event without a listener is not delivered anyway.
  post(*app, page, R"({"cmd":"plugin:event|listen","args":{"event":"audio-levle"}})");
  if (fw::kUnknownEventIsFatal) {
    EXPECT_DEATH(app->emit("audio-levle", json::value(1)), "unknown event audio-levle");
  } else {
    testing::internal::CaptureStderr();
    app->emit("audio-levle", json::value(1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ipc] emit: unknown event audio-levle, not sent\n");
  }
  // Not sent; in a release build the line reaches the page's log view too.
  EXPECT_EQ(app->count("audio-levle"), 0U);
  // In a debug build the emit dies in the child process and this app counts nothing, so both sides
  // are 0. In a release build the log line is the one event counted. The page did not listen for
  // "debug-log", so no batch is made for it.
  EXPECT_EQ(app->total(), app->count("debug-log"));
  if (!fw::kUnknownEventIsFatal) {
    EXPECT_EQ(app->count("debug-log"), 1U);
  }
  EXPECT_TRUE(app->overlay->page_batches().empty());
}

TEST(Windows, CreationRulesAndTheLastCloseEndsTheLoop) {
  HeadlessApp app(HeadlessApp::NoWindow{});
  auto config = fw::build_app_context().overlay;
  auto made = app.create_window(config);
  ASSERT_TRUE(made.ok()) << made.error().text;
  EXPECT_EQ(app.window("overlay"), made.value());
  EXPECT_EQ(app.create_window(config).error().text, "a window labelled overlay exists");

  // Each bad configuration has one thing wrong, so the error text shows which check refused it. A
  // refused window leaves nothing behind: the label "second" is still free for the valid window
  // made below.
  auto bad = config;
  bad.label = "";
  EXPECT_EQ(app.create_window(bad).error().text, "a window needs a label");
  bad.label = "second";
  bad.width = 0;
  EXPECT_EQ(app.create_window(bad).error().text, "invalid window size");
  auto second = config;
  second.label = "second";
  ASSERT_TRUE(app.create_window(second).ok());

  // Closing a window takes it out of the lookup at once. The loop ends, with exit code 0, when no
  // window is left, so the first close must not set a code.
  app.window_closed("overlay");
  EXPECT_EQ(app.window("overlay"), nullptr);
  EXPECT_FALSE(app.exit_code.has_value());
  app.window_closed("second");
  EXPECT_EQ(app.exit_code, 0);
}

TEST(Setup, WindowProtectionAndTrayMenuFromTheConfiguration) {
  const auto context = fw::build_app_context();
  // The app starts without its ready-made window because setup_from_config creates "overlay"
  // itself, and a second window with that label is refused.
  HeadlessApp app(HeadlessApp::NoWindow{});
  app.start(context);
  EXPECT_TRUE(app.window_icon_set);
  EXPECT_TRUE(app.has_tray("main"));

  ASSERT_TRUE(app.setup_from_config(context).ok());
  // The cast reaches the fake window's recorded state, which the fw::Window interface does not
  // offer.
  auto* window = dynamic_cast<vantorell::fake::HeadlessWindow*>(app.window("overlay"));
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->content_protected);
  EXPECT_EQ(window->width, 400);
  ASSERT_EQ(app.tray_menu.size(), 2U);
  EXPECT_EQ(app.tray_menu[0].id, "show");
  EXPECT_EQ(app.tray_menu[0].text, "Show");
  EXPECT_EQ(app.tray_menu[1].id, "quit");
  EXPECT_EQ(app.tray_menu[1].text, "Quit");

  // The window is hidden first, so that finding it visible afterwards is the work of the "show"
  // entry and not left over from its creation.
  ASSERT_TRUE(window->hide().ok());
  app.tray_menu_activated("show");
  EXPECT_TRUE(window->visible);
  app.tray_icon_event({fw::TrayIconEventKind::Click});
  EXPECT_FALSE(app.exit_code.has_value());
  app.tray_menu_activated("quit");
  EXPECT_EQ(app.exit_code, 0);
}

TEST(Setup, WithoutATrayTheWindowStillOpens) {
  const auto context = fw::build_app_context();
  HeadlessApp app(HeadlessApp::NoWindow{});
  // The failure has to be set before start, which is where the tray is made. It costs one line on
  // stderr and no more: setup goes on, opens the window and leaves out the menu and its handlers.
  app.tray_failure = "no tray host";
  testing::internal::CaptureStderr();
  app.start(context);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "tray icon unavailable: no tray host\n");
  ASSERT_TRUE(app.setup_from_config(context).ok());
  EXPECT_NE(app.window("overlay"), nullptr);
  EXPECT_TRUE(app.tray_menu.empty());
  app.tray_menu_activated("quit");  // no handlers were set
  EXPECT_FALSE(app.exit_code.has_value());
}

// Setup can fail by returning an error or by throwing. Both end with 101 and the line "Failed to
// setup app", and an exception is logged in a line of its own before that.
TEST(Setup, ASetupErrorOrExceptionEndsTheProgramWith101) {
  const auto context = fw::build_app_context();
  struct Case {
    std::function<vantorell::Status(fw::App&)> setup;
    const char* line;
  };
  const Case cases[] = {
      // The headless application already has its window "overlay".
      {[&](fw::App& app) { return app.setup_from_config(context); },
       "Failed to setup app: a window labelled overlay exists\n"},
      {[](fw::App&) -> vantorell::Status { throw std::runtime_error("boom"); },
       "[app] setup failed: boom\nFailed to setup app: boom\n"},
  };
  for (const auto& c : cases) {
    // Every case gets a new app, and the default constructor matters: it brings the window
    // "overlay" that the first case collides with. The same setup succeeds below on an app made
    // without one.
    HeadlessApp app;
    testing::internal::CaptureStderr();
    EXPECT_EQ(app.run(c.setup), 101);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
  }
  HeadlessApp fine(HeadlessApp::NoWindow{});
  EXPECT_EQ(fine.run([&](fw::App& app) { return app.setup_from_config(context); }), 0);
}

}  // namespace

// The tray icon: which click does what (the menu after a left click that is
// not the start of a double click, the window on a double click, the menu
// on a right click or the keyboard), the menu's items, and the Win32 icon
// window turning its messages into the framework's events.
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/framework/tray.hpp"
#include "platform/fake/headless_app.hpp"
#include "platform/windows/notify_tray.hpp"
#include "platform/windows/tray_clicks.hpp"

namespace vantorell::win {
namespace {

using framework::TrayIconEventKind;
using N = TrayNotification;

// A compact record of one reaction: M menu, T/t timer started/stopped,
// C click, D double click (with its button's number after it: 1 left,
// 2 middle, 3 right).
std::string describe(const TrayReaction& reaction) {
  // The marks are added in a fixed order, stop before start and the menu last, and the expected
  // strings depend on it: a timeout that opens the menu reads "tM". An empty string means the
  // notification had no effect.
  std::string text;
  if (reaction.stop_click_timer) text += 't';
  if (reaction.start_click_timer) text += 'T';
  if (reaction.icon_event == TrayIconEventKind::Click) text += 'C';
  if (reaction.icon_event == TrayIconEventKind::DoubleClick) text += 'D' + std::to_string(reaction.button);
  if (reaction.show_menu) text += 'M';
  return text;
}

// One rules object sees the whole sequence, so what an earlier notification left pending affects
// the later ones. The timeout is passed in like any other notification, so no real timer runs.
std::vector<std::string> run(bool menu_on_left_click, const std::vector<N>& notifications) {
  TrayClickRules rules(menu_on_left_click);
  std::vector<std::string> steps;
  for (N notification : notifications) steps.push_back(describe(rules.on(notification)));
  return steps;
}

TEST(TrayClicks, EachGestureLeadsToItsAction) {
  struct Case {
    const char* gesture;
    bool menu_on_left_click;
    std::vector<N> notifications;
    std::vector<std::string> expected;
  };
  // In a left double click, the first release reports a click and starts the timer ("TC"), the
  // double click stops it ("tD1"), and the release that follows is swallowed (""). A timeout
  // already on its way then gives only "t", without a menu. Just one release is swallowed: another
  // one is a new click. A right double click swallows the next context menu in the same way,
  // unless a left click comes in between; a middle double click swallows nothing.
  const std::vector<Case> cases = {
      {"left click: the menu once the double-click time has passed", true,
       {N::LeftButtonUp, N::ClickTimeout}, {"TC", "tM"}},
      {"double click: the window, and no menu afterwards", true,
       {N::LeftButtonUp, N::LeftDoubleClick, N::LeftButtonUp, N::ClickTimeout}, {"TC", "tD1", "", "t"}},
      {"double click, then a click of its own", true,
       {N::LeftButtonUp, N::LeftDoubleClick, N::LeftButtonUp, N::LeftButtonUp, N::ClickTimeout},
       {"TC", "tD1", "", "TC", "tM"}},
      {"right click: the menu at once", true, {N::ContextMenu}, {"M"}},
      {"right click while a left click waits: one menu", true,
       {N::LeftButtonUp, N::ContextMenu, N::ClickTimeout}, {"TC", "tM", "t"}},
      {"keyboard selection: the menu", true, {N::KeySelect}, {"M"}},
      {"left click without the menu on left click", false, {N::LeftButtonUp}, {"C"}},
      {"double click without the menu on left click", false,
       {N::LeftButtonUp, N::LeftDoubleClick, N::LeftButtonUp}, {"C", "D1", ""}},
      {"right double click: the window, and no second menu", true,
       {N::ContextMenu, N::RightDoubleClick, N::ContextMenu, N::ClickTimeout}, {"M", "D3", "", "t"}},
      {"right double click, then a right click of its own", true,
       {N::ContextMenu, N::RightDoubleClick, N::ContextMenu, N::ContextMenu}, {"M", "D3", "", "M"}},
      {"right double click while a left click waits: no menu", true,
       {N::LeftButtonUp, N::RightDoubleClick, N::ContextMenu, N::ClickTimeout}, {"TC", "tD3", "", "t"}},
      {"middle double click: the window; the next left click is a click", true,
       {N::MiddleDoubleClick, N::LeftButtonUp, N::ClickTimeout}, {"D2", "TC", "tM"}},
      {"middle double click while a left click waits: no menu", true,
       {N::LeftButtonUp, N::MiddleDoubleClick, N::ClickTimeout}, {"TC", "tD2", "t"}},
      {"right and middle double clicks without the menu on left click", false,
       {N::RightDoubleClick, N::ContextMenu, N::MiddleDoubleClick}, {"D3", "", "D2"}},
      {"a left click after a right double click is a click", true,
       {N::RightDoubleClick, N::LeftButtonUp, N::ContextMenu}, {"D3", "TC", "tM"}},
      {"other messages do nothing", true, {N::Other, N::ClickTimeout}, {"", "t"}},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.menu_on_left_click, c.notifications), c.expected) << c.gesture;
}

TEST(TrayClicks, IconMessagesAreReadByTheirEvent) {
  EXPECT_EQ(tray_notification_from(WM_LBUTTONUP), N::LeftButtonUp);
  EXPECT_EQ(tray_notification_from(WM_LBUTTONDBLCLK), N::LeftDoubleClick);
  EXPECT_EQ(tray_notification_from(WM_RBUTTONDBLCLK), N::RightDoubleClick);
  EXPECT_EQ(tray_notification_from(WM_MBUTTONDBLCLK), N::MiddleDoubleClick);
  EXPECT_EQ(tray_notification_from(WM_CONTEXTMENU), N::ContextMenu);
  EXPECT_EQ(tray_notification_from(NIN_KEYSELECT), N::KeySelect);
  // The shell sends NIN_SELECT and WM_RBUTTONUP besides the messages mapped above, so acting on
  // them as well would count one gesture twice.
  for (unsigned other : {unsigned{WM_LBUTTONDOWN}, unsigned{WM_MOUSEMOVE}, unsigned{NIN_SELECT},
                         unsigned{WM_RBUTTONUP}, unsigned{NIN_POPUPOPEN}}) {
    EXPECT_EQ(tray_notification_from(other), N::Other) << other;
  }
}

TEST(TrayClicks, MenuCommandsNameTheirItems) {
  const auto items = framework::tray_menu_items();
  // An assertion, because the lines below index both items.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].text, "Show");
  EXPECT_EQ(items[1].text, "Quit");
  // The lookup gives the item's id, not its visible text. A command must never be 0, which Windows
  // returns when a menu is dismissed.
  EXPECT_EQ(tray_menu_item_for(items, tray_menu_command(0)), "show");
  EXPECT_EQ(tray_menu_item_for(items, tray_menu_command(1)), "quit");
  EXPECT_EQ(tray_menu_item_for(items, 0), std::nullopt);  // the menu closed without a choice
  // Past the end of a two-item menu: no item rather than a read out of bounds.
  EXPECT_EQ(tray_menu_item_for(items, 3), std::nullopt);
}

TEST(NotifyTrayTest, IconMessagesReachTheFrameworkAsEvents) {
  std::vector<std::pair<TrayIconEventKind, int>> events;
  // The handler keeps a reference to the events list, which is declared first and so outlives the
  // tray. No shell function is passed, so this test depends on the notification area of the
  // machine it runs on.
  auto tray = NotifyTray::create(
      true, [](std::string_view) {},
      [&events](const framework::TrayIconEvent& event) { events.emplace_back(event.kind, event.button); }, nullptr);
  if (!tray) GTEST_SKIP() << "no notification area here: " << tray.error().text;
  ASSERT_TRUE(tray.value()->set_menu(framework::tray_menu_items()));
  const HWND window = tray.value()->window();
  // The low word of lParam carries the event and the high word the icon's id; wParam holds the
  // pointer position. SendMessageW returns only after the window procedure has run, so the events
  // are recorded without a message loop.
  const auto send = [window](UINT event) {
    SendMessageW(window, NotifyTray::icon_message(), MAKEWPARAM(10, 20), MAKELPARAM(event, 1));
  };
  // Five messages, four events: the release after the double click is swallowed. No menu opens to
  // hold up the test, because the double click cancels the waiting one and no WM_CONTEXTMENU is
  // sent.
  send(WM_LBUTTONUP);
  send(WM_LBUTTONDBLCLK);
  send(WM_LBUTTONUP);
  send(WM_MBUTTONDBLCLK);
  send(WM_RBUTTONDBLCLK);
  using Event = std::pair<TrayIconEventKind, int>;
  EXPECT_EQ(events, (std::vector<Event>{{TrayIconEventKind::Click, 1},
                                        {TrayIconEventKind::DoubleClick, 1},
                                        {TrayIconEventKind::DoubleClick, 2},
                                        {TrayIconEventKind::DoubleClick, 3}}));
}

}  // namespace
}  // namespace vantorell::win

namespace vantorell::win {
namespace {

// A notification area that refuses the icon until it is ready, as at logon.
struct ShellDouble {
  // The answer to every shell call; a test flips it to let the icon in.
  bool ready = false;
  // Counts refused attempts too, unlike the list below.
  int adds = 0;
  // Copies of the accepted requests. The icon handle inside is not duplicated, so it is usable
  // only while its owner keeps the icon.
  std::vector<NOTIFYICONDATAW> added;
  // The returned function captures this object, so the double must be declared before the tray and
  // outlive it.
  NotifyTray::ShellNotify notify() {
    return [this](DWORD message, NOTIFYICONDATAW* data) -> BOOL {
      // Calls other than adding the icon are answered but not recorded.
      if (message != NIM_ADD) return ready;
      ++adds;
      if (!ready) return FALSE;
      added.push_back(*data);
      return TRUE;
    };
  }
};

TEST(NotifyTrayTest, TheIconHasNoTooltipAndTheProgramsImage) {
  ShellDouble shell;
  // Set before creation, so that the very first attempt is accepted.
  shell.ready = true;
  auto tray = NotifyTray::create(true, {}, {}, nullptr, shell.notify());
  ASSERT_TRUE(tray);
  ASSERT_EQ(shell.added.size(), 1u);
  const NOTIFYICONDATAW& data = shell.added[0];
  // Neither the flags nor the text may offer a tooltip.
  EXPECT_EQ(data.uFlags & (NIF_TIP | NIF_SHOWTIP), 0u);
  EXPECT_EQ(data.szTip[0], L'\0');
  // Comparing with both bits fails if either is missing; testing for non-zero would pass with one.
  EXPECT_EQ(data.uFlags & (NIF_ICON | NIF_MESSAGE), UINT{NIF_ICON | NIF_MESSAGE});
  ICONINFO info{};
  // GetIconInfo hands over new bitmaps that the caller must delete, while the icon itself stays
  // with the tray.
  ASSERT_TRUE(GetIconInfo(data.hIcon, &info));
  BITMAP bitmap{};
  // A monochrome icon has no colour bitmap, so its mask is measured instead.
  GetObjectW(info.hbmColor != nullptr ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
  if (info.hbmColor) DeleteObject(info.hbmColor);
  if (info.hbmMask) DeleteObject(info.hbmMask);
  // The test program carries no icon of its own: the system's stands in, at
  // its size. The program's is its 32 x 32 image (checked by the resource test).
  EXPECT_GT(bitmap.bmWidth, 0);
}

// A failure while the icon's messages are handled lands in the
// application's log, not on a console the windowed program does not have.
TEST(NotifyTrayTest, AFailingHandlerIsLoggedThroughTheApplication) {
  auto app = std::make_shared<fake::HeadlessApp>();
  const auto dir = std::filesystem::path(::testing::TempDir()) / "vantorell-tray-log";
  // A log left by an earlier run would otherwise satisfy the search below.
  std::filesystem::remove_all(dir);
  // Set before the logger is requested, so that its output lands in this folder.
  app->log_dir = dir;
  ShellDouble shell;
  shell.ready = true;
  auto tray = NotifyTray::create(
      true, {}, [](const framework::TrayIconEvent&) { throw std::runtime_error("the handler broke"); },
      app->shared_logger(), shell.notify());
  ASSERT_TRUE(tray);
  const HWND window = tray.value()->window();
  // A double click raises an event without opening a menu, so the handler throws inside the window
  // procedure. The tray must catch it there: an exception must not unwind through the system's
  // message dispatch.
  SendMessageW(window, NotifyTray::icon_message(), MAKEWPARAM(10, 20), MAKELPARAM(WM_LBUTTONDBLCLK, 1));
  std::string text;
  // Reads every file in the folder, so the test does not depend on the log's file name. Binary
  // mode keeps line endings as written, which the "\n" in the search relies on.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_NE(text.find("] [tray] tray icon message failed: the handler broke\n"), std::string::npos) << text;
}

TEST(NotifyTrayTest, AShellThatIsNotReadyGetsTheIconLaterAndARestartedOneAgain) {
  ShellDouble shell;
  // The shell still refuses here, yet creation succeeds and leaves the icon pending.
  auto tray = NotifyTray::create(true, {}, {}, nullptr, shell.notify());
  ASSERT_TRUE(tray) << "a shell that is not ready is no error";
  EXPECT_FALSE(tray.value()->icon_shown());
  const HWND window = tray.value()->window();
  // The retry timer asks again; still refused, then taken.
  SendMessageW(window, WM_TIMER, NotifyTray::retry_timer(), 0);
  EXPECT_FALSE(tray.value()->icon_shown());
  shell.ready = true;
  // Sending WM_TIMER by hand runs the retry at once instead of waiting for the interval.
  SendMessageW(window, WM_TIMER, NotifyTray::retry_timer(), 0);
  EXPECT_TRUE(tray.value()->icon_shown());
  // One entry, although three attempts were made: creation and the first retry were refused.
  EXPECT_EQ(shell.added.size(), 1u);
  // A shell that started again asks every program for its icon.
  SendMessageW(window, NotifyTray::taskbar_created_message(), 0, 0);
  // The icon already counts as shown, but a new taskbar starts without it, so it must be added
  // again regardless of that state.
  EXPECT_EQ(shell.added.size(), 2u);
  EXPECT_TRUE(tray.value()->icon_shown());
}

}  // namespace
}  // namespace vantorell::win

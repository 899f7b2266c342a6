// The overlay window around a web view of test doubles (webview2_doubles.hpp):
// a real Win32 window that tells its web view when it moves, leaves a band
// along its edges for resizing, and ends the program with the reason when
// its web view cannot be made.
#include <gtest/gtest.h>

#include <memory>

#include "core/framework/context.hpp"
#include "platform/fake/headless_app.hpp"
#include "platform/windows/webview/host_rules.hpp"
#include "platform/windows/webview/overlay_window.hpp"
#include "platform/windows/webview/start_failure.hpp"
#include "webview2_doubles.hpp"

namespace vantorell::win {
namespace {

// Runs the real overlay window over a headless app and a fake web view environment. A test first
// sets what the environment should answer, then calls open_window, which passes both doubles to
// OverlayWindow::create. What the window did to its web view is read back through controller(),
// and a failed start through the app's exit code. The window is a local of each test, so it is
// destroyed before the app and environment it was given.
class OverlayWindowDoublesTest : public ::testing::Test {
 protected:
  // Gives null when creation fails, so a test must assert the result before using it.
  std::unique_ptr<OverlayWindow> open_window() {
    auto window = OverlayWindow::create(app_, environment_.get(), framework::build_app_context().overlay);
    if (!window) return nullptr;
    return std::move(window.value());
  }
  // Null until the environment has made a controller. The cast holds because the environment is
  // itself a double.
  doubles::Controller* controller() const { return static_cast<doubles::Controller*>(environment_->made.get()); }

  fake::HeadlessApp app_{fake::HeadlessApp::NoWindow{}};
  ComRef<doubles::Environment> environment_ = doubles::adopt(new doubles::Environment);
};

TEST_F(OverlayWindowDoublesTest, TheWebViewLeavesTheResizeBandAndHearsOfMoves) {
  const auto window = open_window();
  ASSERT_TRUE(window);
  ASSERT_NE(controller(), nullptr);
  EXPECT_EQ(controller()->web_view->navigations.size(), 1u);
  const HWND hwnd = window->native_window();
  // The band grows with the monitor's DPI, so the expected insets are computed rather than fixed.
  const int border = resize_border(GetDpiForWindow(hwnd));
  RECT client{};
  GetClientRect(hwnd, &client);
  EXPECT_EQ(controller()->bounds.left, border);
  EXPECT_EQ(controller()->bounds.top, border);
  EXPECT_EQ(controller()->bounds.right, client.right - border);
  EXPECT_EQ(controller()->bounds.bottom, client.bottom - border);

  // Only an increase is checked, since creating the window may already have reported moves.
  const int before = controller()->moves;
  SetWindowPos(hwnd, nullptr, 140, 90, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  EXPECT_GT(controller()->moves, before);

  // WM_NCHITTEST takes screen coordinates, hence the window rectangle. Its right and bottom are
  // exclusive: the last pixel is right - 1. With a band of 4, left + 3 still resizes and left + 4
  // is client area.
  RECT frame{};
  GetWindowRect(hwnd, &frame);
  const int mid_x = (frame.left + frame.right) / 2;
  const int mid_y = (frame.top + frame.bottom) / 2;
  struct Case {
    int x, y;
    LRESULT expected;
  };
  for (const Case& c : {Case{frame.left, frame.top, HTTOPLEFT}, Case{mid_x, frame.top, HTTOP},
                        Case{frame.right - 1, mid_y, HTRIGHT}, Case{frame.right - 1, frame.bottom - 1, HTBOTTOMRIGHT},
                        Case{frame.left + border - 1, mid_y, HTLEFT}, Case{frame.left + border, mid_y, HTCLIENT},
                        Case{mid_x, mid_y, HTCLIENT}}) {
    EXPECT_EQ(SendMessageW(hwnd, WM_NCHITTEST, 0, MAKELPARAM(c.x, c.y)), c.expected) << c.x << "," << c.y;
  }
}

TEST_F(OverlayWindowDoublesTest, AWebViewThatCannotBeMadeEndsTheProgramWithTheReason) {
  // Must be set before the window opens. Creation still returns a window; the failure shows only
  // in the app's exit code.
  environment_->creation_result = E_ACCESSDENIED;
  const auto window = open_window();
  ASSERT_TRUE(window);
  EXPECT_EQ(app_.exit_code, kNoWebViewExitCode);
}

TEST(ResizeHitTest, EdgesAndCornersWithinTheBand) {
  struct Case {
    int x, y;
    int expected;
  };
  // In a 400 x 620 window with a band of 4, x from 0 to 3 is left and 396 to 399 right; y from 616
  // is bottom. So (4, 4) and (395, 615) are the outermost client corners.
  for (const Case& c : {Case{0, 0, HTTOPLEFT}, Case{399, 0, HTTOPRIGHT}, Case{0, 619, HTBOTTOMLEFT},
                        Case{399, 619, HTBOTTOMRIGHT}, Case{200, 3, HTTOP}, Case{200, 616, HTBOTTOM},
                        Case{3, 300, HTLEFT}, Case{396, 300, HTRIGHT}, Case{4, 4, HTCLIENT},
                        Case{395, 615, HTCLIENT}}) {
    EXPECT_EQ(resize_hit_test(c.x, c.y, 400, 620, 4), c.expected) << c.x << "," << c.y;
  }
  EXPECT_EQ(resize_border(96), 4);
  EXPECT_EQ(resize_border(192), 8);
}

}  // namespace
}  // namespace vantorell::win

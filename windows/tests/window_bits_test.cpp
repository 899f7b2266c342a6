// The overlay window's Win32 pieces on a real window, and the log folder.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "core/os/os.hpp"
#include "platform/windows/window_bits.hpp"

namespace vantorell::win {
namespace {

// Gives each test its own window, created before the body and destroyed after it, so style or
// affinity changes do not carry over.
class WindowBitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"VantorellWindowBitsTest";
    // The class stays registered for the life of the process, so a later SetUp finds the name
    // taken and this call fails; creating the window still works with the earlier registration.
    RegisterClassW(&window_class);
    // Starts with WS_EX_APPWINDOW so the taskbar test has a style to remove. Without WS_VISIBLE
    // the window stays hidden.
    window_ = CreateWindowExW(WS_EX_APPWINDOW, L"VantorellWindowBitsTest", L"Vantorell",
                              WS_POPUP, 0, 0, 400, 620, nullptr, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(window_, nullptr);
  }
  void TearDown() override { DestroyWindow(window_); }
  HWND window_ = nullptr;
};

TEST_F(WindowBitsTest, WindowLosesItsTaskbarButton) {
  remove_taskbar_button(window_);
  const LONG_PTR style = GetWindowLongPtrW(window_, GWL_EXSTYLE);
  EXPECT_NE(style & WS_EX_TOOLWINDOW, 0);
  EXPECT_EQ(style & WS_EX_APPWINDOW, 0);
}

TEST_F(WindowBitsTest, CaptureExclusionIsReportedAsTheSystemApplies) {
  // A system that refuses leaves the window capturable and says so; one
  // that accepts reports the exclusion back.
  const bool excluded = exclude_from_capture(window_);
  // Starts at a value that is none of the WDA_ constants, so a query that wrote nothing could not
  // pass for a real answer.
  DWORD affinity = 0xFFFF;
  ASSERT_TRUE(GetWindowDisplayAffinity(window_, &affinity));
  EXPECT_EQ(affinity == static_cast<DWORD>(WDA_EXCLUDEFROMCAPTURE), excluded) << affinity;
}

TEST(LogFolder, LiesUnderTheLocalApplicationData) {
  const auto folder = app_log_dir();
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, *os::user_data_dir() / "com.keltra.vantorell" / "logs");
}

// The missing parent folder guarantees that the path does not exist, and the failure must carry a
// text.
TEST(LogFolder, OpeningAFolderThatIsNotThereFails) {
  const auto missing = *os::temp_dir() / "vantorell-no-such-folder" / "logs";
  const auto opened = open_folder_in_shell(missing);
  ASSERT_FALSE(opened);
  EXPECT_FALSE(opened.error().text.empty());
}

}  // namespace
}  // namespace vantorell::win

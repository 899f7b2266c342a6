// GLib's log output (GTK's and the tray library's warnings) through the
// program's logger: into the day's file, its line breaks marked.
#ifdef VANTORELL_HAVE_GTK
#include <gtest/gtest.h>

#include <glib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "core/log/log.hpp"
#include "platform/linux/glib_log.hpp"
#include "recording_sink.hpp"

namespace {
namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every day's file in `dir`, one after the other.
std::string all_log_files(const fs::path& dir) {
  // The order of the files does not matter here, since the tests only search for single messages
  // within the text.
  std::string text;
  for (const auto& entry : fs::directory_iterator(dir)) text += read_file(entry.path());
  return text;
}

TEST(GlibLog, WarningsReachTheDaysFileAndDroppedLevelsStayDropped) {
  const fs::path dir = fs::path(::testing::TempDir()) / "vantorell-glib-log";
  // Starts from an empty directory, so lines of an earlier run cannot satisfy the searches.
  fs::remove_all(dir);
  fs::create_directories(dir);
  vantorell::test::RecordingSink sink;
  auto logger = std::make_shared<vantorell::log::Logger>(sink, [&] { return dir; });
  // If this variable were set in the environment, GLib could let debug messages through, and the
  // check for the dropped line would depend on who runs the test.
  g_unsetenv("G_MESSAGES_DEBUG");
  vantorell::gtk::route_glib_log_to(logger);
  ::testing::internal::CaptureStderr();
  // The text after the line break imitates the start of a log entry. In the file it must appear
  // behind the "    | " mark, so it cannot pass for an entry of its own.
  g_log("libayatana-appindicator", G_LOG_LEVEL_WARNING, "no StatusNotifierWatcher\n[2026-12-18 10:00:00.000] forged");
  g_log("Gtk", G_LOG_LEVEL_CRITICAL, "gtk_widget_show: assertion failed");
  g_log("Gtk", G_LOG_LEVEL_DEBUG, "a debug line GLib drops");
  // Without a domain the expected prefix is just the level, "Message:", with no leading name or
  // dash.
  g_log(nullptr, G_LOG_LEVEL_MESSAGE, "no domain");
  // Hands the output back to GLib while stderr is still captured, so that the next warning can be
  // found on the console and be missing from the file.
  vantorell::gtk::route_glib_log_to(nullptr);
  g_log("Gtk", G_LOG_LEVEL_WARNING, "after the logger let go");
  const std::string console = ::testing::internal::GetCapturedStderr();

  const std::string file = all_log_files(dir);
  EXPECT_NE(file.find("] [gtk] libayatana-appindicator-WARNING: no StatusNotifierWatcher\n"
                      "    | [2026-12-18 10:00:00.000] forged\n"),
            std::string::npos)
      << file;
  EXPECT_NE(file.find("] [gtk] Gtk-CRITICAL: gtk_widget_show: assertion failed\n"), std::string::npos) << file;
  EXPECT_NE(file.find("] [gtk] Message: no domain\n"), std::string::npos) << file;
  EXPECT_EQ(file.find("a debug line"), std::string::npos) << file;
  EXPECT_EQ(file.find("after the logger let go"), std::string::npos) << file;
  // The console has them as well; GLib's own writer takes over again.
  EXPECT_NE(console.find("[gtk] Gtk-CRITICAL: gtk_widget_show: assertion failed"), std::string::npos) << console;
  EXPECT_NE(console.find("after the logger let go"), std::string::npos) << console;
}

// A fatal message still ends the process, after it reached the file.
TEST(GlibLogDeathTest, AFatalMessageIsWrittenAndStillEndsTheProcess) {
  // The threadsafe style starts the test program anew for the child, which runs this test from the
  // top. The child therefore clears the directory itself before it writes, while the parent waits.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path dir = fs::path(::testing::TempDir()) / "vantorell-glib-log-fatal";
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The block runs in the child process only, so the parent's log routing is untouched and the
  // file is what the parent can inspect afterwards.
  EXPECT_DEATH(
      {
        vantorell::test::RecordingSink sink;
        auto logger = std::make_shared<vantorell::log::Logger>(sink, [&] { return dir; });
        vantorell::gtk::route_glib_log_to(logger);
        g_log("Gtk", G_LOG_LEVEL_ERROR, "cannot go on");
      },
      "");
  // GLib aborts on this level, so the line is found only if it was written out before the abort.
  EXPECT_NE(all_log_files(dir).find("] [gtk] Gtk-ERROR: cannot go on\n"), std::string::npos);
}

}  // namespace
#endif

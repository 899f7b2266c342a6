// Log lines, the day split and the clean-up of old log files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "core/log/log.hpp"
#include "core/os/os.hpp"
#include "recording_sink.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vantorell::log::Console;
using vantorell::log::Logger;
using vantorell::test::RecordingSink;

// The "debug-log" payloads a sink received.
std::vector<std::string> debug_lines(const RecordingSink& sink) {
  std::vector<std::string> lines;
  for (const auto& [name, payload] : sink.events()) {
    if (name == "debug-log") lines.emplace_back(payload.as_string());
  }
  return lines;
}

fs::path fresh_dir(const std::string& name) {
  const fs::path dir = fs::path(::testing::TempDir()) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A local time as a system clock reading.
std::chrono::system_clock::time_point local_time(int year, int month, int day, int h, int m, int s, int ms) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
}

TEST(Log, StampFormatsTruncateMilliseconds) {
  const auto t = local_time(2025, 3, 9, 14, 3, 7, 26) + 999us;
  const auto stamp = vantorell::log::make_stamp(t);
  EXPECT_EQ(stamp.console_time, "14:03:07.026");
  EXPECT_EQ(stamp.file_time, "2025-03-09 14:03:07.026");
  EXPECT_EQ(stamp.date, "2025-03-09");
}

TEST(Log, LinesGoToConsoleEventAndTheDaysFileSplitAtMidnight) {
  const fs::path dir = fresh_dir("vantorell-log-split");
  RecordingSink sink;
  Logger logger(sink, [&] { return dir; });
  ::testing::internal::CaptureStderr();
  logger.write_at(dir, local_time(2025, 3, 9, 23, 59, 59, 999), "[relay] connected");
  logger.write_at(dir, local_time(2025, 3, 10, 0, 0, 0, 0), "two\nlines");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[23:59:59.999] [relay] connected\n[00:00:00.000] two\nlines\n");

  EXPECT_EQ(read_file(dir / "vantorell-2025-03-09.log"), "[2025-03-09 23:59:59.999] [relay] connected\n");
  EXPECT_EQ(read_file(dir / "vantorell-2025-03-10.log"), "[2025-03-10 00:00:00.000] two\nlines\n");
  EXPECT_EQ(debug_lines(sink), (std::vector<std::string>{"[23:59:59.999] [relay] connected", "[00:00:00.000] two\nlines"}));
}

// The capture and playback lines keep their bare form on the console, and
// reach the file and the window like every other line.
TEST(Log, PlainLinesReachTheConsoleAsTheyAreAndTheFileAndWindowStamped) {
  const fs::path dir = fresh_dir("vantorell-log-plain");
  RecordingSink sink;
  Logger logger(sink, [&] { return dir; });
  ::testing::internal::CaptureStderr();
  logger.write_at(dir, local_time(2025, 3, 9, 8, 0, 1, 5), "[wasapi] read error: gone", Console::Plain);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[wasapi] read error: gone\n");
  EXPECT_EQ(read_file(dir / "vantorell-2025-03-09.log"), "[2025-03-09 08:00:01.005] [wasapi] read error: gone\n");
  EXPECT_EQ(debug_lines(sink), std::vector<std::string>{"[08:00:01.005] [wasapi] read error: gone"});
}

TEST(Log, AnUnwritableFolderStillReachesTheWindow) {
  RecordingSink sink;
  Logger logger(sink, [] { return fs::path("/nonexistent/vantorell/logs"); });
  logger.write("[x] y");
  EXPECT_EQ(debug_lines(sink).size(), 1U);
}

TEST(Log, ConcurrentLinesStayWhole) {
  const fs::path dir = fresh_dir("vantorell-log-threads");
  RecordingSink sink;
  Logger logger(sink, [&] { return dir; });
  const auto now = local_time(2025, 1, 2, 10, 0, 0, 0);
  const std::string long_message(2000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) logger.write_at(dir, now, long_message);
    });
  }
  for (auto& t : threads) t.join();
  const std::string text = read_file(dir / "vantorell-2025-01-02.log");
  const std::string line = "[2025-01-02 10:00:00.000] " + long_message + "\n";
  ASSERT_EQ(text.size(), line.size() * 100);
  for (std::size_t pos = 0; pos < text.size(); pos += line.size()) {
    ASSERT_EQ(text.compare(pos, line.size(), line), 0) << "line at " << pos;
  }
}

TEST(Log, CleanupDeletesOnlyOldDatedLogsAndTheLegacyFile) {
  const fs::path dir = fresh_dir("vantorell-log-cleanup");
  const auto now = fs::file_time_type::clock::now();
  auto make = [&](const std::string& name, fs::file_time_type::duration age) {
    std::ofstream(dir / name) << "x";
    fs::last_write_time(dir / name, now - age);
  };
  make("vantorell-2025-01-01.log", 24h * 8);
  make("vantorell-2025-01-02.log", 24h * 6);
  // The cutoff is 604,800 seconds before now, and only older files go.
  make("vantorell-2025-01-03.log", 604'800s);
  make("vantorell-2025-01-04.log", 604'800s + 1ms);
  make("vantorell-notes.txt", 24h * 30);
  make("other-2025-01-01.log", 24h * 30);
  make("vantorell.log", 1h);
  fs::create_directories(dir / "vantorell-2024-12-01.log");
  fs::last_write_time(dir / "vantorell-2024-12-01.log", now - 24h * 30);

  vantorell::log::cleanup_old_logs(dir, now);

  EXPECT_FALSE(fs::exists(dir / "vantorell-2025-01-01.log"));
  EXPECT_FALSE(fs::exists(dir / "vantorell.log"));
  EXPECT_TRUE(fs::exists(dir / "vantorell-2025-01-02.log"));
  EXPECT_TRUE(fs::exists(dir / "vantorell-2025-01-03.log"));
  EXPECT_FALSE(fs::exists(dir / "vantorell-2025-01-04.log"));
  EXPECT_TRUE(fs::exists(dir / "vantorell-notes.txt"));
  EXPECT_TRUE(fs::exists(dir / "other-2025-01-01.log"));
  EXPECT_TRUE(fs::is_directory(dir / "vantorell-2024-12-01.log"));
}

TEST(Log, PeerTextsKeepABoundedPrefixCutBetweenCharactersAndTheirLength) {
  using vantorell::log::bounded_peer_text;
  struct Case {
    std::string text;
    std::size_t max;
    std::string logged;
  };
  const Case cases[] = {
      {"", 3, ""},
      {"abc", 3, "abc"},
      {"a\nb\nc", 3, "a\nb... [5 chars]"},  // line breaks stay as they are
      {"abcd", 3, "abc... [4 chars]"},
      {"h\xC3\xA9llo", 2, "h\xC3\xA9... [5 chars]"},  // a two-byte character kept whole
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1, "\xF0\x9F\x98\x80... [2 chars]"},
      {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", 3, "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"},
  };
  for (const auto& c : cases) EXPECT_EQ(bounded_peer_text(c.text, c.max), c.logged) << c.text;
  EXPECT_EQ(bounded_peer_text(std::string(4'000'000, 'x')), std::string(500, 'x') + "... [4000000 chars]");
}

TEST(Log, InitFallsBackToTheTemporaryFolder) {
  EXPECT_EQ(vantorell::log::init_log_folder([] { return std::nullopt; }).path,
            vantorell::os::private_temp_dir("Vantorell"));

  const fs::path dir = fresh_dir("vantorell-log-init") / "nested" / "logs";
  EXPECT_EQ(vantorell::log::init_log_folder([&] { return dir; }).path, dir);
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
}

// A link planted at the log folder's name would carry what the user said
// into someone else's folder: the lines then reach the console and the
// window only.
TEST(Log, ALinkAtTheLogFolderGetsNoFile) {
  const fs::path dir = fresh_dir("vantorell-log-link");
  fs::create_directory(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "logs");
  RecordingSink sink;
  Logger logger(sink, [&] { return dir / "logs"; });
  EXPECT_TRUE(logger.folder().create_error);
  testing::internal::CaptureStderr();
  logger.write("[relay] connected");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(debug_lines(sink).size(), 1U);
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

}  // namespace

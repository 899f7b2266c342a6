// Log lines, the day split and the clean-up of old log files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <algorithm>
#include <filesystem>
#include <functional>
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
            "[23:59:59.999] [relay] connected\n[00:00:00.000] two\n    | lines\n");

  EXPECT_EQ(read_file(dir / "vantorell-2025-03-09.log"), "[2025-03-09 23:59:59.999] [relay] connected\n");
  EXPECT_EQ(read_file(dir / "vantorell-2025-03-10.log"), "[2025-03-10 00:00:00.000] two\n    | lines\n");
  EXPECT_EQ(debug_lines(sink),
            (std::vector<std::string>{"[23:59:59.999] [relay] connected", "[00:00:00.000] two\n    | lines"}));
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
      {"a\nb\nc", 3, "a\nb... [5 chars]"},  // a line break counts as a character
      {"abcd", 3, "abc... [4 chars]"},
      {"h\xC3\xA9llo", 2, "h\xC3\xA9... [5 chars]"},  // a two-byte character kept whole
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1, "\xF0\x9F\x98\x80... [2 chars]"},
      {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", 3, "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"},
  };
  for (const auto& c : cases) EXPECT_EQ(bounded_peer_text(c.text, c.max), c.logged) << c.text;
  EXPECT_EQ(bounded_peer_text(std::string(4'000'000, 'x')), std::string(500, 'x') + "... [4000000 chars]");
}

// No text inside a message, whoever supplied it (the page's address or
// device name, a service's tip, a library's warning), can write a line that
// passes for one of the program's own, whatever line break it uses: every
// line but a message's first is a marked continuation, in the file, on the
// console and in the window.
TEST(Log, NoValueCanForgeALine) {
  const fs::path dir = fresh_dir("vantorell-log-forge");
  RecordingSink sink;
  Logger logger(sink, [&] { return dir; });
  const std::string forged = "[2025-03-09 08:00:00.000] [upload] done (2.1 MB, session FORGED-BY-PAGE)";
  const std::string breaks[] = {"\n", "\r\n", "\r", "\n\r", "\v", "\f", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};
  struct Source {
    std::string prefix;  // the message up to the value
    Console console;
  };
  const Source sources[] = {
      {"[relay] connecting to ws://127.0.0.1:8787/ws", Console::Stamped},           // the page's address
      {"[coach] tip: ", Console::Stamped},                                          // a service's text
      {"[audio] mic: Headset ", Console::Plain},                                    // a device's name
      {"[gtk] Gtk-WARNING: ", Console::Stamped},                                    // a library's warning
  };
  const auto now = local_time(2025, 3, 9, 8, 0, 0, 0);
  std::size_t messages = 0;
  ::testing::internal::CaptureStderr();
  for (const auto& source : sources) {
    for (const auto& line_break : breaks) {
      const std::string value = line_break + forged + line_break + "[08:00:00.000] [relay] connected";
      const std::string message =
          source.prefix + (source.prefix.starts_with("[coach]") ? vantorell::log::bounded_peer_text(value) : value);
      logger.write_at(dir, now, message, source.console);
      ++messages;
    }
  }
  const std::string console = ::testing::internal::GetCapturedStderr();

  // Each text's lines: the first of each message begins as the logger
  // begins it, every later one with the continuation mark.
  const auto check_lines = [&](const std::string& where, const std::string& text, std::size_t expected_firsts,
                               const std::function<bool(const std::string&)>& is_first) {
    std::size_t firsts = 0;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      if (is_first(line)) {
        ++firsts;
      } else {
        EXPECT_TRUE(line.starts_with("    | ")) << where << ": " << line;
      }
      EXPECT_EQ(line.find_first_of("\r\v\f"), std::string::npos) << where << ": " << line;
      EXPECT_EQ(line.find("\xE2\x80\xA8"), std::string::npos) << where << ": " << line;
      at = end + 1;
    }
    EXPECT_EQ(firsts, expected_firsts) << where;
  };
  const auto begins_a_message = [&](const std::string& line, const std::string& stamp) {
    return std::any_of(std::begin(sources), std::end(sources),
                       [&](const Source& source) { return line.starts_with(stamp + source.prefix); });
  };
  check_lines("file", read_file(dir / "vantorell-2025-03-09.log"), messages,
              [&](const std::string& line) { return begins_a_message(line, "[2025-03-09 08:00:00.000] "); });
  check_lines("console", console, messages, [&](const std::string& line) {
    return begins_a_message(line, "[08:00:00.000] ") || begins_a_message(line, "");
  });
  const auto lines = debug_lines(sink);
  ASSERT_EQ(lines.size(), messages);
  for (const auto& line : lines) {
    check_lines("window", line, 1, [&](const std::string& l) { return begins_a_message(l, "[08:00:00.000] "); });
  }
}

// The console stops at its cap like the day's file, with one line that says
// so; the file and the window still get every line, and the next day the
// console gets lines again.
TEST(Log, TheConsoleStopsAtItsCapWithOneLine) {
  const fs::path dir = fresh_dir("vantorell-log-console-cap");
  RecordingSink sink;
  Logger logger(sink, [&] { return dir; });
  constexpr std::uint64_t kCap = 16 * 1024;
  logger.set_max_day_console_bytes(kCap);
  const auto now = local_time(2025, 3, 9, 8, 0, 0, 0);
  const std::string message = "[coach] tip: " + std::string(500, 'x');
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 100; ++i) logger.write_at(dir, now, message, i % 2 == 0 ? Console::Stamped : Console::Plain);
  logger.write_at(dir, local_time(2025, 3, 10, 0, 0, 1, 0), "[relay] connected");
  const std::string console = ::testing::internal::GetCapturedStderr();

  const std::string pause = "[08:00:00.000] [log] the standard error stream reached its limit of 16384 bytes";
  const std::size_t at = console.find(pause);
  ASSERT_NE(at, std::string::npos) << console.substr(0, 200);
  EXPECT_EQ(console.find(pause, at + 1), std::string::npos) << "said once";
  EXPECT_LE(at, kCap);
  const std::string after = console.substr(console.find('\n', at) + 1);
  EXPECT_EQ(after, "[00:00:01.000] [relay] connected\n") << "nothing more that day, the next day's line";
  EXPECT_EQ(debug_lines(sink).size(), 101U);
  const std::string file = read_file(dir / "vantorell-2025-03-09.log");
  EXPECT_EQ(static_cast<std::size_t>(std::count(file.begin(), file.end(), '\n')), 100U);
}

// A flood of service texts stops the day's file at its cap with one line
// that says so; the window still gets every line.
TEST(Log, TheDaysFileStopsAtItsCapWithOneLine) {
  const fs::path dir = fresh_dir("vantorell-log-cap");
  RecordingSink sink;
  Logger logger(sink, [&] { return dir; });
  constexpr std::uint64_t kCap = 64 * 1024;
  logger.set_max_day_file_bytes(kCap);
  const auto now = local_time(2025, 3, 9, 8, 0, 0, 0);
  ::testing::internal::CaptureStderr();
  // 500 bounded lines of about 530 bytes: four times the cap.
  const std::string huge(2'000'000, 'x');
  for (int i = 0; i < 500; ++i) {
    logger.write_at(dir, now, "[coach] tip: " + vantorell::log::bounded_peer_text(huge));
  }
  logger.write_at(dir, local_time(2025, 3, 10, 0, 0, 1, 0), "[relay] connected");
  ::testing::internal::GetCapturedStderr();
  const std::string file = read_file(dir / "vantorell-2025-03-09.log");
  EXPECT_LE(file.size(), kCap + 200);
  const std::string pause = "[log] the day's log file reached its limit of 65536 bytes";
  const std::size_t at = file.find(pause);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(file.find(pause, at + 1), std::string::npos) << "said once";
  EXPECT_EQ(file.find("[coach]", at), std::string::npos) << "nothing after it";
  for (std::size_t line = 0, end = 0; line < file.size(); line = end + 1) {
    end = file.find('\n', line);
    EXPECT_LE(end - line, 600U) << "no line over its bound";
  }
  EXPECT_EQ(debug_lines(sink).size(), 501U);
  // The next day starts a file of its own.
  EXPECT_NE(read_file(dir / "vantorell-2025-03-10.log").find("[relay] connected"), std::string::npos);
}

#ifndef _WIN32
// A link planted at the day's file name is not written through.
TEST(Log, AppendsNeverFollowALink) {
  const fs::path dir = fresh_dir("vantorell-log-nofollow");
  std::ofstream(dir / "victim") << "keep";
  fs::create_symlink(dir / "victim", dir / "vantorell-2025-03-09.log");
  RecordingSink sink;
  Logger logger(sink, [&] { return dir; });
  ::testing::internal::CaptureStderr();
  logger.write_at(dir, local_time(2025, 3, 9, 8, 0, 0, 0), "[relay] connected");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(dir / "victim"), "keep");
  EXPECT_EQ(debug_lines(sink).size(), 1U);
}
#endif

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

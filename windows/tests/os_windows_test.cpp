// The OS layer on Win32: whole-line appends, file reads and their errors,
// the per-user and program folders, the search path and child processes.
#include <gtest/gtest.h>

#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "core/os/os.hpp"

namespace vantorell::os {
namespace {
namespace fs = std::filesystem;

class OsWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("os-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  fs::path dir_;
};

TEST_F(OsWindowsTest, AppendsStayWholeAcrossThreads) {
  const fs::path file = dir_ / u8"l\u00f6g.txt";
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&file, t] {
      const std::string line = std::string(100, static_cast<char>('a' + t)) + "\n";
      for (int i = 0; i < kLines; ++i) ASSERT_TRUE(append_line(file, line));
    });
  }
  for (auto& writer : writers) writer.join();
  std::istringstream lines(slurp(file));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_EQ(line.size(), 100U);
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos);
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(OsWindowsTest, ReadFileGivesBytesOrTheReason) {
  const fs::path file = dir_ / "data.bin";
  ASSERT_TRUE(append_line(file, std::string("a\0b\n", 4)));
  auto bytes = read_file(file, 100);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes.value(), (std::vector<std::uint8_t>{'a', 0, 'b', '\n'}));

  auto too_large = read_file(file, 3);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().text, "File too large");
  auto folder = read_file(dir_, 100);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text, "Is a directory");
  auto missing = read_file(dir_ / "missing", 100);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find("0x00000002"), std::string::npos) << missing.error().text;
}

TEST_F(OsWindowsTest, OpenFileTakesWidePaths) {
  const fs::path file = dir_ / u8"\u00e9t\u00e9 \u4f60\u597d.wav";
  std::FILE* out = open_file(file, "wb");
  ASSERT_NE(out, nullptr);
  std::fputs("RIFF", out);
  std::fclose(out);
  EXPECT_EQ(slurp(file), "RIFF");
  EXPECT_EQ(open_file(dir_ / "no" / "such.wav", "rb"), nullptr);

  // Exclusive creation refuses an existing file and leaves it alone.
  errno = 0;
  EXPECT_EQ(open_file(file, "wbx"), nullptr);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(slurp(file), "RIFF");
  std::FILE* fresh = open_file(dir_ / "fresh.wav", "wbx");
  ASSERT_NE(fresh, nullptr);
  std::fclose(fresh);
}

// A file the program holds open (a recording while it is written, then
// while its header is set) may be removed or renamed by others meanwhile,
// as on POSIX; reads, writes and appends still work through the open file.
TEST_F(OsWindowsTest, OpenFilesMayBeRemovedAndRenamedWhileOpen) {
  const fs::path file = dir_ / u8"sessi\u00f6n.wav";
  std::ofstream(file, std::ios::binary) << "RIFF";
  for (const char* mode : {"rb", "r+b", "ab", "a+b", "wb", "w+b", "wbx"}) {
    fs::remove(file);
    if (mode != std::string_view("wbx")) std::ofstream(file, std::ios::binary) << "RIFF";
    std::FILE* open = open_file(file, mode);
    ASSERT_NE(open, nullptr) << mode << ": errno " << errno;
    const fs::path moved = dir_ / "moved.wav";
    EXPECT_TRUE(MoveFileW(file.c_str(), moved.c_str())) << mode << ": " << GetLastError();
    EXPECT_TRUE(DeleteFileW(moved.c_str())) << mode << ": " << GetLastError();
    const bool writes = mode[0] != 'r' || mode[1] == '+';
    if (writes) EXPECT_GE(std::fputs("data", open), 0) << mode;
    EXPECT_EQ(std::fclose(open), 0) << mode;
    EXPECT_FALSE(fs::exists(moved)) << mode;
  }
  errno = 0;
  EXPECT_EQ(open_file(file, "qb"), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(OsWindowsTest, FoldersAreKnown) {
  const auto data = user_data_dir();
  ASSERT_TRUE(data);
  EXPECT_TRUE(fs::is_directory(*data)) << data->string();
  const auto temp = temp_dir();
  ASSERT_TRUE(temp);
  EXPECT_TRUE(fs::is_directory(*temp));
  const auto exe = executable_dir();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(fs::exists(*exe / "vantorell_win_tests.exe")) << exe->string();
}

TEST_F(OsWindowsTest, FindOnPathSearchesOnlyThePath) {
  // A program planted in the current folder is not found...
  const fs::path planted = dir_ / "planted-tool.exe";
  fs::copy_file(*executable_dir() / "win_test_child.exe", planted);
  const fs::path previous = fs::current_path();
  fs::current_path(dir_);
  EXPECT_FALSE(find_on_path("planted-tool"));
  // ...while one in a PATH folder is, the last one too, with or without
  // its extension.
  wchar_t old_path[32767];
  const DWORD length = GetEnvironmentVariableW(L"PATH", old_path, 32767);
  const std::wstring path = std::wstring(old_path, length) + L";" + dir_.wstring();
  SetEnvironmentVariableW(L"PATH", path.c_str());
  const auto found = find_on_path("planted-tool");
  const auto found_exe = find_on_path("planted-tool.exe");
  SetEnvironmentVariableW(L"PATH", std::wstring(old_path, length).c_str());
  fs::current_path(previous);
  ASSERT_TRUE(found);
  EXPECT_TRUE(fs::equivalent(*found, planted));
  ASSERT_TRUE(found_exe);
  EXPECT_FALSE(find_on_path("no-such-program-anywhere"));
}

TEST_F(OsWindowsTest, RunProcessPassesArgumentsExactlyAndReturnsTheExitCode) {
  const fs::path child = *executable_dir() / "win_test_child.exe";
  const fs::path report = dir_ / "args.txt";
  const std::vector<std::string> args{path_to_utf8(report), "7", "plain", "", "two words", "say \"hi\"",
                                      "C:\\dir with space\\", "back\\\\slash", "\xc3\xbc" "ber",
                                      "-c:a"};
  auto code = run_process(child, args);
  ASSERT_TRUE(code) << code.error().text;
  EXPECT_EQ(code.value(), 7);
  EXPECT_EQ(slurp(report),
            "[plain]\n[]\n[two words]\n[say \"hi\"]\n[C:\\dir with space\\]\n[back\\\\slash]\n"
            "[\xc3\xbc" "ber]\n[-c:a]\nstdin:-1\n");

  auto missing = run_process(dir_ / "missing.exe", {});
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().text.empty());
}

TEST_F(OsWindowsTest, EndProcessEndsAtOnceWhateverWaitsOnExit) {
  // Every exit path of the child ends through end_process; its static
  // object's destructor would never return.
  const fs::path child = *executable_dir() / "win_test_child.exe";
  auto code = run_process(child, {"--end-process"});
  ASSERT_TRUE(code) << code.error().text;
  EXPECT_EQ(code.value(), 9);
}

// Text from the page or the configuration names files with any letter: the
// conversion is UTF-8 to UTF-16, never the C runtime's code page.
TEST_F(OsWindowsTest, TextPathsCarryEveryLetter) {
  const std::string name = "Zo\xc3\xab Test \xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac.txt";
  const fs::path file = dir_ / path_from_utf8(name);
  EXPECT_EQ(file.filename().native(), L"Zo\u00eb Test \u2014 \u65e5\u672c.txt");
  EXPECT_EQ(path_to_utf8(file.filename()), name);

  std::FILE* out = open_file(file, "wb");
  ASSERT_NE(out, nullptr);
  std::fputs("bytes", out);
  std::fclose(out);
  auto read = read_file(path_from_utf8(path_to_utf8(file)), 100);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(std::string(read.value().begin(), read.value().end()), "bytes");

  // What cannot be converted becomes U+FFFD rather than a wrong name.
  EXPECT_EQ(path_from_utf8("a\xff").native(), L"a\ufffd");
  EXPECT_EQ(path_to_utf8(fs::path(std::wstring(L"a\xd800"))), "a\xef\xbf\xbd");
}

TEST(OsWindows, SystemErrorTextsComeFromTheSystemInUtf8) {
  const std::string text = error_text(std::error_code(ERROR_FILE_NOT_FOUND, std::system_category()));
  EXPECT_NE(text.find("(0x00000002)"), std::string::npos) << text;
  EXPECT_GT(text.size(), std::string("(0x00000002)").size()) << text;
  EXPECT_EQ(error_text(std::make_error_code(std::errc::no_such_file_or_directory)),
            std::make_error_code(std::errc::no_such_file_or_directory).message());
}

TEST(OsWindows, AThreadWithAStackGetsThatStack) {
  std::size_t reserved = 0;
  const bool ran = run_on_thread_with_stack(8 * 1024 * 1024, "stack-test", [](void* out) {
    MEMORY_BASIC_INFORMATION region{};
    VirtualQuery(&region, &region, sizeof region);
    // From the stack's reserved base up to this frame, which lies near its top.
    *static_cast<std::size_t*>(out) =
        static_cast<std::size_t>(reinterpret_cast<char*>(&region) - static_cast<char*>(region.AllocationBase));
  }, &reserved);
  ASSERT_TRUE(ran);
  EXPECT_GE(reserved, 8U * 1024 * 1024 - 64 * 1024);
}

}  // namespace
}  // namespace vantorell::os

#include "core/log/log.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <system_error>

namespace vantorell::log {
namespace fs = std::filesystem;

namespace {

constexpr auto kMaxLogAge = std::chrono::seconds(604'800);

std::tm local_tm(std::time_t t) {
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

// Hands all of `text` to the file descriptor, retrying short and
// interrupted writes; gives up quietly on an error.
void write_all(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// One open, one append, one close per line. O_APPEND makes each write land
// whole at the end even when other threads append to the same file.
void append_whole(const fs::path& file, std::string_view text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  write_all(fd, text);
  ::close(fd);
}

// One write per line, so console lines of different threads do not mix. A
// closed or missing standard error stream is ignored.
void write_stderr_line(std::string_view line) { write_all(STDERR_FILENO, std::string(line) + "\n"); }

}  // namespace

LogStamp make_stamp(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto seconds = time_point_cast<std::chrono::seconds>(now);
  // Milliseconds truncated, never rounded up into the next second.
  const auto millis = duration_cast<milliseconds>(now - seconds).count();
  const std::tm tm = local_tm(system_clock::to_time_t(seconds));
  return LogStamp{
      fmt::format("{:%H:%M:%S}.{:03}", tm, millis),
      fmt::format("{:%Y-%m-%d %H:%M:%S}.{:03}", tm, millis),
      fmt::format("{:%Y-%m-%d}", tm),
  };
}

void cleanup_old_logs(const fs::path& folder, fs::file_time_type now) {
  std::error_code ec;
  fs::remove(folder / "vantorell.log", ec);
  const auto cutoff = now - kMaxLogAge;
  // Advancing with an error code: a listing that fails part-way ends the
  // clean-up instead of throwing out of the logger.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("vantorell-") || !name.ends_with(".log")) continue;
    std::error_code time_ec;
    const auto written = entry.last_write_time(time_ec);
    if (time_ec || !(written < cutoff)) continue;
    // Only files are meant; removing a folder of that name fails quietly
    // unless it is empty, so refuse folders outright.
    std::error_code kind_ec;
    if (entry.is_directory(kind_ec)) continue;
    std::error_code remove_ec;
    fs::remove(entry.path(), remove_ec);
  }
}

fs::path init_log_dir(const framework::App& app) {
  fs::path folder;
  if (auto dir = app.app_log_dir()) {
    folder = *dir;
  } else {
    std::error_code ec;
    folder = fs::temp_directory_path(ec) / "Vantorell";
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  cleanup_old_logs(folder);
  return folder;
}

const fs::path& log_dir(const framework::App& app) {
  static std::once_flag once;
  static fs::path dir;
  std::call_once(once, [&] { dir = init_log_dir(app); });
  return dir;
}

void write_log_at(framework::App& app, const fs::path& folder,
                  std::chrono::system_clock::time_point now, std::string_view message) {
  const LogStamp stamp = make_stamp(now);
  const std::string console_line = fmt::format("[{}] {}", stamp.console_time, message);
  write_stderr_line(console_line);
  app.emit("debug-log", boost::json::value(console_line));
  append_whole(folder / fmt::format("vantorell-{}.log", stamp.date),
               fmt::format("[{}] {}\n", stamp.file_time, message));
}

void write_log(framework::App& app, std::string_view message) {
  const auto now = std::chrono::system_clock::now();
  write_log_at(app, log_dir(app), now, message);
}

}  // namespace vantorell::log

#include "core/log/log.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>
#include <mutex>
#include <utility>
#include <system_error>

#include "core/log/guard.hpp"
#include "core/ipc/contract.hpp"
#include "core/os/os.hpp"

namespace vantorell::log {
namespace fs = std::filesystem;

namespace {


// fmt's conversion is thread-safe on every platform. A reading it cannot
// convert (never the case for the current time) gives a zero time rather
// than an exception out of the logger.
std::tm local_tm(std::time_t t) {
  try {
    return fmt::localtime(t);
  } catch (const fmt::format_error&) {
    return std::tm{};
  }
}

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

namespace {

// The length of the line break that starts at `at`, or 0.
std::size_t line_break_at(std::string_view text, std::size_t at) {
  const std::string_view rest = text.substr(at);
  if (rest.starts_with("\r\n")) return 2;
  if (rest.starts_with("\n") || rest.starts_with("\r") || rest.starts_with("\v") || rest.starts_with("\f")) return 1;
  if (rest.starts_with("\xC2\x85")) return 2;
  if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) return 3;
  return 0;
}

// `text` and a line feed on the console, marked as mark_continuations does
// but in pieces, without the memory a marked copy takes.
void write_marked_in_parts(std::string_view text) {
  std::size_t piece = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t n = line_break_at(text, i); n > 0) {
      os::write_stderr(text.substr(piece, i - piece));
      os::write_stderr("\n");
      os::write_stderr(kContinuation);
      i += n;
      piece = i;
    } else {
      ++i;
    }
  }
  os::write_stderr(text.substr(piece));
  os::write_stderr("\n");
}

}  // namespace

std::string mark_continuations(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t n = line_break_at(text, i); n > 0) {
      out += '\n';
      out += kContinuation;
      i += n;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string bounded_peer_text(std::string_view text, std::size_t max_chars) {
  const auto continues_a_sequence = [](char c) { return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U; };
  std::size_t chars = 0;
  std::size_t cut = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (continues_a_sequence(text[i])) continue;
    if (chars == max_chars) cut = i;
    ++chars;
  }
  if (chars <= max_chars) return std::string(text);
  return fmt::format("{}... [{} chars]", text.substr(0, cut), chars);
}

void cleanup_old_logs(const fs::path& folder, fs::file_time_type now) {
  std::error_code ec;
  fs::remove(folder / os::path_from_utf8("vantorell.log"), ec);
  const auto cutoff = now - kRetention;
  // Advancing with an error code: a listing that fails part-way ends the
  // clean-up instead of throwing out of the logger.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string name = os::path_to_utf8(entry.path().filename());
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

LogFolder init_log_folder(const FolderSource& folder_source) {
  LogFolder folder;
  if (auto dir = folder_source ? folder_source() : std::nullopt) {
    folder.path = *dir;
  } else {
    folder.path = os::private_temp_dir("Vantorell").value_or(fs::path());
  }
  // A failure is kept, not reported: logging goes on without the file, and
  // opening the folder later names this cause. The log says what the user
  // said and heard, so a folder that is not the user's alone gets no file.
  fs::create_directories(folder.path, folder.create_error);
  if (!folder.create_error && !os::make_private_dir(folder.path)) {
    folder.create_error = std::make_error_code(std::errc::permission_denied);
  }
  if (!folder.create_error) cleanup_old_logs(folder.path);
  return folder;
}

Logger::Logger(EventSink& events, FolderSource folder_source)
    : events_(events), folder_source_(std::move(folder_source)) {
  day_file_.max = kMaxDayFileBytes;
  console_.max = kMaxDayConsoleBytes;
}

void Logger::set_max_day_file_bytes(std::uint64_t bytes) {
  const std::lock_guard lock(day_mutex_);
  day_file_.max = bytes;
}

void Logger::set_max_day_console_bytes(std::uint64_t bytes) {
  const std::lock_guard lock(console_mutex_);
  console_.max = bytes;
}

Logger::DayQuota::Verdict Logger::DayQuota::admit(const std::string& date, std::uint64_t bytes,
                                                  std::uint64_t used_before) {
  if (date != day) {
    day = date;
    used = used_before;
    full = false;
  }
  if (full) return Verdict::Stopped;
  if (used + bytes > max) {
    full = true;
    return Verdict::Stop;
  }
  return Verdict::Write;
}

void Logger::append_to_day_file(const fs::path& file, const std::string& date, const std::string& line,
                                const std::string& file_time) {
  const std::lock_guard lock(day_mutex_);
  // A new day, or the first line of this run: the file may hold lines of an
  // earlier run already.
  const auto size_so_far = [&] {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return ec ? std::uintmax_t{0} : size;
  };
  switch (day_file_.admit(date, line.size(), date == day_file_.day ? 0 : size_so_far())) {
    case DayQuota::Verdict::Stopped: return;
    case DayQuota::Verdict::Stop:
      (void)os::append_line(file, fmt::format("[{}] [log] the day's log file reached its limit of {} bytes: "
                                              "logging of service texts (and every other line) to it paused "
                                              "until the next day\n",
                                              file_time, day_file_.max));
      return;
    case DayQuota::Verdict::Write:
      if (os::append_line(file, line)) day_file_.used += line.size();
      return;
  }
}

void Logger::write_to_console(const std::string& date, const std::string& line, const std::string& console_time) {
  // One write per line under the lock, so console lines of different
  // threads do not mix.
  const std::lock_guard lock(console_mutex_);
  switch (console_.admit(date, line.size(), 0)) {
    case DayQuota::Verdict::Stopped: return;
    case DayQuota::Verdict::Stop:
      os::write_stderr(fmt::format("[{}] [log] the standard error stream reached its limit of {} bytes for the "
                                   "day: logging to it paused until the next day (the window and the day's log "
                                   "file still get every line)\n",
                                   console_time, console_.max));
      return;
    case DayQuota::Verdict::Write:
      os::write_stderr(line);
      console_.used += line.size();
      return;
  }
}

const LogFolder& Logger::folder() {
  std::call_once(folder_once_, [this] { folder_ = init_log_folder(folder_source_); });
  return folder_;
}

void Logger::write_at(const fs::path& folder, std::chrono::system_clock::time_point now,
                      std::string_view message, Console console) {
  const LogStamp stamp = make_stamp(now);
  // Texts of the page, the service, devices and libraries reach the log
  // inside messages; any of them may hold a line break.
  const std::string text = mark_continuations(message);
  const std::string console_line = fmt::format("[{}] {}", stamp.console_time, text);
  write_to_console(stamp.date, console == Console::Stamped ? console_line + "\n" : text + "\n", stamp.console_time);
  events_.emit(ipc::event::kDebugLog, boost::json::value(console_line));
  // A log file that cannot be opened or written is ignored: the line has
  // still reached the console and the window.
  if (folder.empty()) return;
  append_to_day_file(folder / os::path_from_utf8(fmt::format("vantorell-{}.log", stamp.date)), stamp.date,
                     fmt::format("[{}] {}\n", stamp.file_time, text), stamp.file_time);
}

void Logger::write(std::string_view message, Console console) noexcept {
  try {
    const LogFolder& logs = folder();
    write_at(logs.create_error ? fs::path() : logs.path, std::chrono::system_clock::now(), message, console);
  } catch (...) {
    // Formatting needs memory; with none left the message at least reaches
    // the console.
    try {
      write_marked_in_parts(message);
    } catch (...) {
      // Nothing is left to report with.
    }
  }
}

void write_plain(Logger* logger, std::string_view line) noexcept {
  if (logger != nullptr) return logger->write(line, Console::Plain);
  write_console(line);
}

void write_console(std::string_view line) noexcept {
  try {
    os::write_stderr(mark_continuations(line) + "\n");
  } catch (...) {
    // Formatting needs memory; with none left the line goes out in parts.
    try {
      write_marked_in_parts(line);
    } catch (...) {
      // Nothing is left to report with.
    }
  }
}

void report_failure(std::string_view what, std::string_view reason, Logger* logger) noexcept {
  try {
    write_plain(logger, fmt::format("{} failed: {}", what, reason));
  } catch (...) {
    write_plain(logger, what);
  }
}

}  // namespace vantorell::log

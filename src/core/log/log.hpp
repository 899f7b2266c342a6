#pragma once
// The program's one logging path: each message becomes one line with the
// local time in the "debug-log" event and in the day's log file, and goes to
// the standard error stream, stamped or as it is.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/base/event_sink.hpp"

namespace vantorell::log {

// The log folder and, when it could not be created, why: a folder that is
// missing later is explained by that cause rather than by "not found".
struct LogFolder {
  std::filesystem::path path;
  std::error_code create_error;
};

// Where the platform keeps the application's logs, or nothing when it
// cannot say.
using FolderSource = std::function<std::optional<std::filesystem::path>()>;

// How a line appears on the standard error stream.
enum class Console {
  Stamped,  // "[%H:%M:%S.mmm] message"
  Plain,    // the message as it is (the capture and playback lines)
};

class Logger {
 public:
  Logger(EventSink& events, FolderSource folder_source);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // One message: the standard error stream, the "debug-log" event and the
  // day's file. Each line break inside it continues the message on a line
  // of its own, begun with kContinuation, whoever supplied the text: no
  // value can write a line that passes for one of the program's own. Never
  // fails; any thread.
  void write(std::string_view message, Console console = Console::Stamped) noexcept;

  // The log folder: resolved by the first caller, then fixed for this
  // logger's life.
  const LogFolder& folder();

  // The body of write with an explicit clock reading and folder (empty: no
  // file), separate so that the day split can be tested.
  void write_at(const std::filesystem::path& folder, std::chrono::system_clock::time_point now,
                std::string_view message, Console console = Console::Stamped);

  // The most a day's file grows to; see kMaxDayFileBytes.
  void set_max_day_file_bytes(std::uint64_t bytes);
  // The most the standard error stream gets in a day; see kMaxDayConsoleBytes.
  void set_max_day_console_bytes(std::uint64_t bytes);

 private:
  // How much of one day a copy of the log (the day's file, the standard
  // error stream) has taken, so that it stops at its cap.
  struct DayQuota {
    enum class Verdict { Write, Stop, Stopped };
    // Whether a line of `bytes` fits `date`: Write, or Stop for the first
    // line that does not (the copy then says it stops), Stopped for the
    // day's later lines. A new day starts from `used_before`.
    Verdict admit(const std::string& date, std::uint64_t bytes, std::uint64_t used_before);
    std::string day;
    std::uint64_t used = 0;
    bool full = false;
    std::uint64_t max = 0;
  };

  void append_to_day_file(const std::filesystem::path& file, const std::string& date, const std::string& line,
                          const std::string& file_time);
  void write_to_console(const std::string& date, const std::string& line, const std::string& console_time);

  EventSink& events_;
  FolderSource folder_source_;
  std::once_flag folder_once_;
  LogFolder folder_;

  std::mutex day_mutex_;  // day_file_'s
  DayQuota day_file_;
  std::mutex console_mutex_;  // console_'s; also keeps console lines whole
  DayQuota console_;
};

// A day's log file stops growing at this size, with one line that says so:
// the lines a coaching service's messages cause (every tip, every
// transcript line) would otherwise grow it at the network's rate. The
// console and the window still get every line.
inline constexpr std::uint64_t kMaxDayFileBytes = 50ULL * 1024 * 1024;

// The standard error stream stops likewise, for the same reason: it may be
// kept too (a terminal's scroll-back, a redirection to a file, the system's
// journal). The window and the day's file still get every line.
inline constexpr std::uint64_t kMaxDayConsoleBytes = 50ULL * 1024 * 1024;

// A plain line through `logger` when there is one, else to the console
// alone (code run without an application: tools, tests).
void write_plain(Logger* logger, std::string_view line) noexcept;

// The one path to the console alone: a line on the standard error stream,
// for failures before any logger exists (the program's start) and for code
// run without one.
void write_console(std::string_view line) noexcept;

// How long log files (and recordings kept after a failed upload) stay.
inline constexpr std::chrono::seconds kRetention{604'800};  // 7 days

// How much of one text from the coaching service a log line keeps.
inline constexpr std::size_t kMaxLoggedPeerChars = 500;

// How a line that continues a peer's text begins in the log.
inline constexpr std::string_view kContinuation = "    | ";

// A text from a peer as a log line carries it: whole when it has at most
// `max_chars` characters, else its first `max_chars` characters (cut between
// UTF-8 sequences) and its full length, "... [4000000 chars]". A peer decides
// how long its texts are; the log must not grow at the network's rate. Its
// line breaks are the logger's to mark (mark_continuations).
std::string bounded_peer_text(std::string_view text, std::size_t max_chars = kMaxLoggedPeerChars);

// `text` with each line break (CR, LF, CR LF, VT, FF, NEL, U+2028, U+2029)
// made a line feed followed by kContinuation, so that no line of it can pass
// for one of the program's own.
std::string mark_continuations(std::string_view text);

// A share that keeps the logger (and whatever owns it) alive for a thread
// or a task that outlives its caller.
using LoggerPtr = std::shared_ptr<Logger>;

// The one-time initialisation: the platform's log folder, else
// os::private_temp_dir("Vantorell"); creates it reachable by the user alone
// (a link or another user's folder there is refused: create_error) and
// cleans it up.
LogFolder init_log_folder(const FolderSource& folder_source);

// Deletes "vantorell.log" and dated "vantorell-*.log" files last written
// more than seven days before `now`.
void cleanup_old_logs(const std::filesystem::path& folder,
                      std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now());

// The three texts of one clock reading.
struct LogStamp {
  std::string console_time;  // "%H:%M:%S%.3f"
  std::string file_time;     // "%Y-%m-%d %H:%M:%S%.3f"
  std::string date;          // "%Y-%m-%d"
};
LogStamp make_stamp(std::chrono::system_clock::time_point now);

}  // namespace vantorell::log

#pragma once
// The program's one logging path: each message becomes one line with the
// local time in the "debug-log" event and in the day's log file, and goes to
// the standard error stream, stamped or as it is.
#include <chrono>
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
  // day's file. Never fails; any thread.
  void write(std::string_view message, Console console = Console::Stamped) noexcept;

  // The log folder: resolved by the first caller, then fixed for this
  // logger's life.
  const LogFolder& folder();

  // The body of write with an explicit clock reading and folder (empty: no
  // file), separate so that the day split can be tested.
  void write_at(const std::filesystem::path& folder, std::chrono::system_clock::time_point now,
                std::string_view message, Console console = Console::Stamped);

 private:
  EventSink& events_;
  FolderSource folder_source_;
  std::once_flag folder_once_;
  LogFolder folder_;
};

// A plain line through `logger` when there is one, else to the standard
// error stream only (code run without an application: tools, tests).
void write_plain(Logger* logger, std::string_view line) noexcept;

// How much of one text from the coaching service a log line keeps.
inline constexpr std::size_t kMaxLoggedPeerChars = 500;

// A text from a peer as a log line carries it: whole when it has at most
// `max_chars` characters, else its first `max_chars` characters (cut between
// UTF-8 sequences) and its full length, "... [4000000 chars]". Line breaks
// are kept. A peer decides how long its texts are; the log must not grow at
// the network's rate.
std::string bounded_peer_text(std::string_view text, std::size_t max_chars = kMaxLoggedPeerChars);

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

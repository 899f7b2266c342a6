#pragma once
// The program's one logging helper: each message becomes one line with the
// local time on the standard error stream, in the "debug-log" event and in
// the day's log file.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/framework/app.hpp"

namespace vantorell::log {

void write_log(framework::App& app, std::string_view message);

// The log folder and, when it could not be created, why: a folder that is
// missing later is explained by that cause rather than by "not found".
struct LogFolder {
  std::filesystem::path path;
  std::error_code create_error;
};

// LOG_DIR: resolved once per process by the first caller, then fixed.
const LogFolder& log_folder(const framework::App& app);
const std::filesystem::path& log_dir(const framework::App& app);

// The one-time initialisation: the framework's log folder, else the
// temporary folder joined with "Vantorell"; creates it and cleans it up.
LogFolder init_log_folder(const framework::App& app);
std::filesystem::path init_log_dir(const framework::App& app);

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

// Writes one message with an explicit clock reading into `folder` (the body
// of write_log, separate so that the day split can be tested).
void write_log_at(framework::App& app, const std::filesystem::path& folder,
                  std::chrono::system_clock::time_point now, std::string_view message);

}  // namespace vantorell::log

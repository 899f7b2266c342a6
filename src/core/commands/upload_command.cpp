// The "upload_session" command: runs the upload as a coroutine on the
// runtime and answers the window exactly once, whether the upload ends with
// an id, an error text or an exception. The page names the file and the
// address; only a recording this program made goes out, and only to the
// coaching service the page was built for.
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <string_view>
#include <system_error>

#include "core/audio/recorder.hpp"
#include "core/commands/session_commands.hpp"
#include "core/framework/app.hpp"
#include "core/framework/page_policy.hpp"
#include "core/os/os.hpp"
#include "core/program/program.hpp"
#include "core/runtime.hpp"
#include "core/session/session.hpp"
#include "core/upload/upload.hpp"

namespace vantorell::commands {
namespace json = boost::json;

namespace {
namespace fs = std::filesystem;

// A recording whose upload failed waits for a retry, maybe over a restart of
// the machine: one in a folder held in memory moves to the kept folder on
// disk first (its compressed copy, made again by the retry, is dropped).
void keep_for_retry(log::Logger& logger, session::MadeRecordings& recordings, std::string_view page_path,
                    const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(file, ec)) || !os::is_memory_backed(file.parent_path())) return;
  const auto folder = audio::kept_recordings_dir();
  if (!folder) return;
  auto kept = audio::keep_recording(file, *folder);
  if (!kept) {
    logger.write(fmt::format("[upload] the recording stays in {}: {}", os::path_to_utf8(file.parent_path()),
                             kept.error().text));
    return;
  }
  fs::remove(upload::compressed_path(file), ec);
  recordings.moved(page_path, kept.value());
  logger.write(fmt::format("[upload] recording kept for a retry in {}", os::path_to_utf8(*folder)));
  audio::cleanup_kept_recordings(*folder);
}

// The upload's answer to the page: the stored session's id, or the error text.
CommandTask upload_answer(Pools& pools, session::MadeRecordings& recordings, framework::AppHandle app,
                          upload::UploadRequest request) {
  const std::string page_path = request.wav_path;
  auto recording = co_await run_blocking(pools.blocking(), [&] { return recordings.vet(page_path); });
  if (!recording) co_return Result<json::value>(recording.error());
  if (!framework::is_service_url(request.api_url, app->service_addresses())) {
    co_return Result<json::value>(
        make_error(fmt::format("upload refused: {} is not the coaching service's address", request.api_url)));
  }
  request.wav_path = os::path_to_utf8(recording.value());
  const log::LoggerPtr logger = framework::logger_of(app);
  auto uploaded = co_await upload::upload_session(pools.blocking(), app, logger, std::move(request));
  if (!uploaded) {
    co_await run_blocking(pools.blocking(), [&] { keep_for_retry(*logger, recordings, page_path, recording.value()); });
    co_return Result<json::value>(uploaded.error());
  }
  recordings.forget(page_path);
  co_return Result<json::value>(json::value(uploaded.value()));
}

}  // namespace

void run_upload_session(CommandCall call, upload::UploadRequest request) {
  Program& program = *call.program;
  Pools& pools = program.pools();
  auto logger = framework::logger_of(call.app);
  spawn_command(pools.workers(),
                upload_answer(pools, program.session().recordings(), std::move(call.app), std::move(request)),
                std::move(call.respond), std::move(logger));
}

}  // namespace vantorell::commands

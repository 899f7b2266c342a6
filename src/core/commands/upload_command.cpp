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
#include "core/commands/recordings_list.hpp"
#include "core/commands/session_commands.hpp"
#include "core/framework/app.hpp"
#include "core/framework/context.hpp"
#include "core/framework/page_policy.hpp"
#include "core/framework/paths.hpp"
#include "core/os/os.hpp"
#include "core/program/program.hpp"
#include "core/runtime.hpp"
#include "core/session/session.hpp"
#include "core/upload/upload.hpp"

namespace vantorell::commands {
namespace json = boost::json;

namespace fs = std::filesystem;

namespace {

// The list of the recordings handed to the page and not yet sent, in the
// program's data folder.
constexpr const char* kRecordingsListName = "recordings.json";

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

// The mark of one recording's upload under way, taken off however the
// upload ends.
class UploadUnderWay {
 public:
  UploadUnderWay(session::MadeRecordings& recordings, std::string page_path)
      : recordings_(recordings), page_path_(std::move(page_path)), held_(recordings_.begin_upload(page_path_)) {}
  ~UploadUnderWay() {
    if (held_) recordings_.end_upload(page_path_);
  }
  UploadUnderWay(const UploadUnderWay&) = delete;
  UploadUnderWay& operator=(const UploadUnderWay&) = delete;
  bool held() const { return held_; }

 private:
  session::MadeRecordings& recordings_;
  std::string page_path_;
  bool held_;
};

// The upload's answer to the page: the stored session's id, or the error
// text. The upload itself runs on the upload pool, which nothing of a
// session uses; the checks before it are quick and answer at once even
// while that pool is taken.
CommandTask upload_answer(Pools& pools, session::MadeRecordings& recordings, upload::TimeLimit limit,
                          framework::AppHandle app, upload::UploadRequest request) {
  const std::string page_path = request.wav_path;
  auto recording = co_await run_blocking(pools.blocking(), [&] { return recordings.vet(page_path); });
  if (!recording) co_return Result<json::value>(recording.error());
  if (!framework::is_service_url(request.api_url, app->service_addresses())) {
    co_return Result<json::value>(
        make_error(fmt::format("upload refused: {} is not the coaching service's address", request.api_url)));
  }
  const UploadUnderWay under_way(recordings, page_path);
  if (!under_way.held()) {
    co_return Result<json::value>(make_error(fmt::format("upload refused: {} is being uploaded already", page_path)));
  }
  request.wav_path = os::path_to_utf8(recording.value());
  const log::LoggerPtr logger = framework::logger_of(app);
  auto uploaded = co_await upload::upload_session(pools.uploads(), app, logger, std::move(request), limit);
  if (!uploaded) {
    co_await run_blocking(pools.uploads(), [&] { keep_for_retry(*logger, recordings, page_path, recording.value()); });
    co_return Result<json::value>(uploaded.error());
  }
  recordings.forget(page_path);
  co_return Result<json::value>(json::value(uploaded.value()));
}

}  // namespace

void keep_recordings_list(Program& program) {
  const auto data = framework::user_data_dir();
  if (!data) return;
  const fs::path list = *data / os::path_from_utf8(framework::kIdentifier) / kRecordingsListName;
  for (const auto& recording : program.session().recordings().persist_in(list, audio::recording_folders())) {
    // A compressed copy beside a recording still to be sent is one that a
    // quit cut off while ffmpeg wrote it, or one left by a failed upload;
    // every upload makes its copy anew.
    const fs::path copy = upload::compressed_path(recording);
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(copy, ec))) fs::remove(copy, ec);
  }
}

void run_upload_session(CommandCall call, upload::UploadRequest request) {
  Program& program = *call.program;
  Pools& pools = program.pools();
  auto logger = framework::logger_of(call.app);
  spawn_command(pools.workers(),
                upload_answer(pools, program.session().recordings(), program.upload_time_limit(), std::move(call.app),
                              std::move(request)),
                std::move(call.respond), std::move(logger));
}

}  // namespace vantorell::commands

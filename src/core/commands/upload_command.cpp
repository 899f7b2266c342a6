// The "upload_session" command: runs the upload as a coroutine on the
// runtime and answers the window exactly once, whether the upload ends with
// an id, an error text or an exception.
#include <boost/json/value.hpp>

#include "core/commands/session_commands.hpp"
#include "core/framework/app.hpp"
#include "core/runtime.hpp"
#include "core/upload/upload.hpp"

namespace vantorell::commands {
namespace json = boost::json;

namespace {

// The upload's answer to the page: the stored session's id, or the error text.
CommandTask upload_answer(Pools& pools, framework::AppHandle app, upload::UploadRequest request) {
  auto uploaded = co_await upload::upload_session(pools.blocking(), app, framework::logger_of(app), std::move(request));
  if (!uploaded) co_return Result<json::value>(uploaded.error());
  co_return Result<json::value>(json::value(uploaded.value()));
}

}  // namespace

void run_upload_session(CommandCall call, upload::UploadRequest request) {
  Pools& pools = call.program->pools();
  spawn_command(pools.workers(), upload_answer(pools, std::move(call.app), std::move(request)), std::move(call.respond));
}

}  // namespace vantorell::commands

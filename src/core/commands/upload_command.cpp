// The "upload_session" command: reads its arguments, then runs the upload as
// a coroutine on the runtime and answers the window exactly once, whether
// the upload ends with an id, an error text or an exception.
#include <boost/json/value.hpp>
#include <optional>

#include "core/commands/args.hpp"
#include "core/commands/session_commands.hpp"
#include "core/runtime.hpp"
#include "core/upload/upload.hpp"

namespace vantorell::commands {
namespace json = boost::json;

namespace {

template <class T>
Status read_into(Result<T> read, T& out) {
  if (!read) return read.error();
  out = std::move(read.value());
  return {};
}

// The arguments in the command's reading order; the first that cannot be
// read is the answer.
Result<upload::UploadRequest> read_upload_request(const CommandCall& call) {
  const ArgReader args(call.name, call.args);
  upload::UploadRequest request;
  if (auto s = read_into(args.required_text("wavPath"), request.wav_path); !s) return s.error();
  if (auto s = read_into(args.required_text("apiUrl"), request.api_url); !s) return s.error();
  if (auto s = read_into(args.required_text("token"), request.token); !s) return s.error();
  if (auto s = read_into(args.integer("duration"), request.duration); !s) return s.error();
  if (auto s = read_into(args.optional_text("context"), request.context); !s) return s.error();
  if (auto s = read_into(args.optional_text("trackingId"), request.tracking_id); !s) return s.error();
  return request;
}

// The upload's answer to the page: the stored session's id, or the error text.
CommandTask upload_answer(framework::AppHandle app, upload::UploadRequest request) {
  auto uploaded = co_await upload::upload_session(app, framework::logger_of(app), std::move(request));
  if (!uploaded) co_return Result<json::value>(uploaded.error());
  co_return Result<json::value>(json::value(uploaded.value()));
}

}  // namespace

void run_upload_session(CommandCall call) {
  auto request = read_upload_request(call);
  if (!request) {
    call.respond(request.error());
    return;
  }
  spawn_command(upload_answer(call.app, std::move(request.value())), std::move(call.respond));
}

}  // namespace vantorell::commands

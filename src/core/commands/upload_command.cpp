// The "upload_session" command: reads its arguments, then runs the upload as
// a coroutine on the runtime and answers the window exactly once, whether
// the upload ends with an id, an error text or an exception.
#include <boost/asio/co_spawn.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <exception>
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

using Outcome = std::optional<Result<std::string>>;

// The spawned coroutine's value must be default constructible.
boost::asio::awaitable<Outcome> upload_outcome(framework::AppHandle app, upload::UploadRequest request) {
  co_return co_await upload::upload_session(std::move(app), std::move(request));
}

Result<json::value> to_answer(const std::exception_ptr& failure, Outcome outcome) {
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      return make_error(fmt::format("upload failed unexpectedly: {}", e.what()));
    } catch (...) {
      return make_error("upload failed unexpectedly");
    }
  }
  if (!outcome) return make_error("upload failed unexpectedly");
  if (!*outcome) return outcome->error();
  return json::value(outcome->value());
}

}  // namespace

void run_upload_session(CommandCall call) {
  auto request = read_upload_request(call);
  if (!request) {
    call.respond(request.error());
    return;
  }
  boost::asio::co_spawn(runtime(), upload_outcome(call.app, std::move(request.value())),
                        [respond = std::move(call.respond)](std::exception_ptr failure, Outcome outcome) {
                          respond(to_answer(failure, std::move(outcome)));
                        });
}

}  // namespace vantorell::commands

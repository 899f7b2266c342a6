#pragma once
// The bodies of the asynchronous commands, with their arguments. They run on
// the worker pool, which reads their arguments first.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "core/commands/dispatch.hpp"
#include "core/ipc/args.hpp"
#include "core/upload/upload.hpp"

namespace vantorell::commands {

struct StartCoachingArgs {
  std::optional<std::string> mic, speaker;
  std::string server_url;
  std::optional<std::string> context, mode, interview_type;
  std::optional<bool> include_resume;
};

inline constexpr std::tuple kStartCoachingArgs{
    ipc::arg("micDevice", &StartCoachingArgs::mic),
    ipc::arg("speakerDevice", &StartCoachingArgs::speaker),
    ipc::arg("serverUrl", &StartCoachingArgs::server_url),
    ipc::arg("context", &StartCoachingArgs::context),
    ipc::arg("mode", &StartCoachingArgs::mode),
    ipc::arg("interviewType", &StartCoachingArgs::interview_type),
    ipc::arg("includeResume", &StartCoachingArgs::include_resume),
};

inline constexpr std::tuple kUploadSessionArgs{
    ipc::arg("wavPath", &upload::UploadRequest::wav_path),
    ipc::arg("apiUrl", &upload::UploadRequest::api_url),
    ipc::arg("token", &upload::UploadRequest::token),
    ipc::arg("duration", &upload::UploadRequest::duration),
    ipc::arg("context", &upload::UploadRequest::context),
    ipc::arg("trackingId", &upload::UploadRequest::tracking_id),
};

// Each starts its task and answers the call when the task ends.
void run_start_coaching(CommandCall call, StartCoachingArgs args);
void run_stop_coaching(CommandCall call);
void run_upload_session(CommandCall call, upload::UploadRequest request);

}  // namespace vantorell::commands

#pragma once
// The bodies of the asynchronous commands, with their arguments. They run on
// the worker pool, which reads their arguments first.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "core/commands/dispatch.hpp"
#include "core/ipc/args.hpp"
#include "core/ipc/contract.hpp"
#include "core/upload/upload.hpp"

namespace vantorell::commands {

struct StartCoachingArgs {
  std::optional<std::string> mic, speaker;
  std::string server_url;
  std::optional<std::string> context, mode, interview_type;
  std::optional<bool> include_resume;
};

inline constexpr std::tuple kStartCoachingArgs{
    ipc::arg(ipc::key::kMicDevice, &StartCoachingArgs::mic),
    ipc::arg(ipc::key::kSpeakerDevice, &StartCoachingArgs::speaker),
    ipc::arg(ipc::key::kServerUrl, &StartCoachingArgs::server_url),
    ipc::arg(ipc::key::kContext, &StartCoachingArgs::context),
    ipc::arg(ipc::key::kMode, &StartCoachingArgs::mode),
    ipc::arg(ipc::key::kInterviewType, &StartCoachingArgs::interview_type),
    ipc::arg(ipc::key::kIncludeResume, &StartCoachingArgs::include_resume),
};

inline constexpr std::tuple kUploadSessionArgs{
    ipc::arg(ipc::key::kWavPath, &upload::UploadRequest::wav_path),
    ipc::arg(ipc::key::kApiUrl, &upload::UploadRequest::api_url),
    ipc::arg(ipc::key::kToken, &upload::UploadRequest::token),
    ipc::arg(ipc::key::kDuration, &upload::UploadRequest::duration),
    ipc::arg(ipc::key::kContext, &upload::UploadRequest::context),
    ipc::arg(ipc::key::kTrackingId, &upload::UploadRequest::tracking_id),
};

// Each starts its task and answers the call when the task ends.
void run_start_coaching(CommandCall call, StartCoachingArgs args);
void run_stop_coaching(CommandCall call);
void run_upload_session(CommandCall call, upload::UploadRequest request);

}  // namespace vantorell::commands

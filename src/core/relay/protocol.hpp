#pragma once
// The coaching service's wire format: the start message the program sends
// first, the service's JSON messages, and the audio frame tags.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.hpp"

namespace vantorell::relay {

inline constexpr std::uint8_t kMicTag = 0x00;
inline constexpr std::uint8_t kSpeakerTag = 0x01;

struct ServerMsg {
  struct Ready {
    std::optional<std::string> tracking_id;  // absent or null: none
  };
  struct Transcript {
    std::string speaker;
    std::string text;
    bool is_final = false;
  };
  struct TipDelta {
    std::string text;
  };
  struct TipDone {
    std::string text;
  };
  struct Interviewer {
    std::string text;
  };
  struct Turn {
    std::string speaker;
  };
  struct TtsStart {};
  struct Error {
    std::string message;
  };
  using Variant = std::variant<Ready, Transcript, TipDelta, TipDone, Interviewer, Turn, TtsStart, Error>;

  Variant value;
};

// One text message of the service as a ServerMsg. The error's text is for
// tests only: callers drop a message that does not parse.
Result<ServerMsg> parse_server_msg(std::string_view text);

struct StartOptions {
  std::optional<std::string> context;
  std::optional<std::string> mode;
  std::optional<std::string> interview_type;
  bool include_resume = false;
};

// The compact start message; members appear only under their conditions,
// in ascending byte order of their names.
std::string build_start_message(const StartOptions& options);

}  // namespace vantorell::relay

#pragma once
// One HTTP POST with libcurl: the system's proxy settings (the environment's
// on POSIX systems), TLS with the system's certificates, bounded in time and
// memory.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace vantorell::upload {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpReply {
  int status = 0;
  std::string content_type;  // empty when the answer names none
  std::string body;
  // Set when the status and headers arrived but the body could not be read
  // whole; `body` then holds what did arrive.
  std::optional<std::string> body_error;
};

// How long a request may wait and how much of an answer it keeps.
struct HttpLimits {
  // Until the connection (and TLS) is up.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  // A request that moves fewer than `low_speed_bytes` per second, sending
  // or receiving, for `stall_time` ends (a service that takes the body and
  // never answers, or answers a few bytes at a time).
  long low_speed_bytes = 100;
  std::chrono::seconds stall_time = std::chrono::seconds(60);
  // The whole request, from its start to the answer's last byte; none by
  // default. A service can dodge the stall rule by trickling its answer just
  // fast enough, so the caller bounds the whole by what it sends.
  std::optional<std::chrono::milliseconds> total_time;
  // The answer holds a small JSON object or an error text; more than this
  // ends the transfer instead of filling memory.
  std::size_t max_answer_bytes = 1024 * 1024;
};

// Sends `body` as one body of known length with `headers` added to the
// client's own. The error text says why no answer arrived; it never repeats
// a header's value, since one of them carries the user's token.
Result<HttpReply> http_post(const std::string& url, const std::vector<HttpHeader>& headers,
                            std::span<const std::uint8_t> body, const HttpLimits& limits = {});

// The standard reason phrase of an HTTP status code, or "<unknown status code>".
std::string reason_phrase(int status);

}  // namespace vantorell::upload

#pragma once
// One HTTP POST with libcurl: the system's proxy settings (the environment's
// on POSIX systems), TLS with the system's certificates, no time-out of its own.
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

// Sends `body` as one body of known length with `headers` added to the
// client's own. The error text says why no answer arrived; it never repeats
// a header's value, since one of them carries the user's token.
Result<HttpReply> http_post(const std::string& url, const std::vector<HttpHeader>& headers,
                            std::span<const std::uint8_t> body);

// The standard reason phrase of an HTTP status code, or "<unknown status code>".
std::string reason_phrase(int status);

}  // namespace vantorell::upload

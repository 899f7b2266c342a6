#include "core/upload/http_post.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/os/http_route.hpp"

namespace vantorell::upload {

namespace {

// libcurl's global state is set up once, before the first handle; the
// process keeps it for its whole life.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What the callbacks collect during one transfer.
struct Transfer {
  int status = 0;
  bool headers_done = false;  // the final (not 1xx) header block ended
  std::string body;
  std::size_t max_body = 0;
  bool out_of_memory = false;
  bool too_large = false;
};

int status_of_line(std::string_view line) {
  // "HTTP/1.1 401 Unauthorized", "HTTP/2 200"
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  int code = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    transfer->status = status_of_line(line);
    transfer->headers_done = false;
  } else if (line == "\r\n" || line == "\n") {
    transfer->headers_done = transfer->status >= 200;
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  // No exception may cross libcurl's C frames: a failed append ends the
  // transfer instead.
  if (transfer->body.size() + size * count > transfer->max_body) {
    transfer->too_large = true;
    return 0;
  }
  try {
    transfer->body.append(data, size * count);
  } catch (...) {
    transfer->out_of_memory = true;
    return 0;
  }
  return size * count;
}

// A header value may not carry control characters (a line break would
// start a header of the caller's choosing).
bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

// Whether the transfer ran for (about) its whole time limit, rather than
// ending early on the stall rule or the connection's own limit.
bool took_whole_time(CURL* h, std::chrono::milliseconds limit) {
  curl_off_t micros = 0;
  if (curl_easy_getinfo(h, CURLINFO_TOTAL_TIME_T, &micros) != CURLE_OK) return false;
  return std::chrono::microseconds(micros) >= limit - std::chrono::milliseconds(50);
}

std::string curl_error_text(CURLcode code, const char* detail) {
  std::string_view extra(detail);
  while (!extra.empty() && (extra.back() == '\n' || extra.back() == '\r')) extra.remove_suffix(1);
  if (extra.empty()) return curl_easy_strerror(code);
  return fmt::format("{} ({})", curl_easy_strerror(code), extra);
}

// The text for a request that ended on its own limits: the whole
// request's time limit is named as such, since curl's own text for it reads
// like the stall rule's.
std::string failure_text(CURL* h, CURLcode code, const char* detail, const HttpLimits& limits) {
  if (code == CURLE_OPERATION_TIMEDOUT && limits.total_time && took_whole_time(h, *limits.total_time)) {
    return fmt::format("the request did not finish within its time limit of {} s",
                       std::chrono::duration_cast<std::chrono::seconds>(*limits.total_time).count());
  }
  return curl_error_text(code, detail);
}

// The request could not be built from the URL: nothing was attempted.
bool is_url_error(CURLcode code) {
  return code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL;
}

// The proxy and revocation checking the user's system settings ask for.
void apply_system_route(CURL* h, const os::HttpRoute& route) {
  // An empty proxy is a direct connection, whatever the environment says.
  if (route.proxy) curl_easy_setopt(h, CURLOPT_PROXY, route.proxy->c_str());
  if (route.revocation_best_effort) curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, long{CURLSSLOPT_REVOKE_BEST_EFFORT});
}

}  // namespace

Result<HttpReply> http_post(const std::string& url, const std::vector<HttpHeader>& headers,
                            std::span<const std::uint8_t> body, const HttpLimits& limits) {
  init_curl_once();
  const std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return make_error("error sending request: could not create an HTTP client");

  curl_slist* list = nullptr;
  for (const auto& header : headers) {
    if (!valid_header_value(header.value)) {
      return make_error(fmt::format("builder error: invalid value for the {} header", header.name));
    }
    curl_slist* grown = curl_slist_append(list, fmt::format("{}: {}", header.name, header.value).c_str());
    if (grown == nullptr) {
      curl_slist_free_all(list);
      return make_error("error sending request: out of memory");
    }
    list = grown;
  }
  const std::unique_ptr<curl_slist, SlistDeleter> header_list(list);

  Transfer transfer;
  transfer.max_body = limits.max_answer_bytes;
  std::array<char, CURL_ERROR_SIZE> detail{};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Only the web's own schemes; anything else in a base URL is a mistake.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Worker threads: no signals for DNS time-outs.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // Never a null body pointer: libcurl would then read the body from
  // standard input.
  static const char kEmpty[] = "";
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.empty() ? kEmpty : reinterpret_cast<const char*>(body.data()));
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail.data());
  apply_system_route(h, os::http_route_for(url));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_time.count()));
  if (limits.total_time) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_time->count()));

  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK && !transfer.headers_done) {
    if (is_url_error(code)) return make_error(fmt::format("builder error: {}", curl_error_text(code, detail.data())));
    return make_error(fmt::format("error sending request: {}", failure_text(h, code, detail.data(), limits)));
  }

  HttpReply reply;
  reply.status = transfer.status;
  char* content_type = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type != nullptr) {
    reply.content_type = content_type;
  }
  reply.body = std::move(transfer.body);
  if (code != CURLE_OK) {
    if (transfer.too_large) {
      reply.body_error = fmt::format("error reading response body: the answer is longer than {} bytes",
                                     limits.max_answer_bytes);
    } else if (transfer.out_of_memory) {
      reply.body_error = "error reading response body: out of memory";
    } else {
      reply.body_error = fmt::format("error reading response body: {}", failure_text(h, code, detail.data(), limits));
    }
  }
  return reply;
}

std::string reason_phrase(int status) {
  struct Phrase {
    int code;
    const char* text;
  };
  static constexpr Phrase kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& phrase : kPhrases) {
    if (phrase.code == status) return phrase.text;
  }
  return "<unknown status code>";
}

}  // namespace vantorell::upload

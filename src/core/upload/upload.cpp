#include "core/upload/upload.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <mutex>
#include <set>
#include <span>
#include <system_error>

#include "core/base/text.hpp"
#include "core/log/log.hpp"
#include "core/ipc/contract.hpp"
#include "core/os/os.hpp"
#include "core/runtime.hpp"
#include "core/upload/decode.hpp"
#include "core/upload/http_post.hpp"

namespace vantorell::upload {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

#ifdef _WIN32
constexpr const char* kFfmpegFileName = "ffmpeg.exe";
#else
constexpr const char* kFfmpegFileName = "ffmpeg";
#endif

constexpr const char* kOggType = "audio/ogg";
constexpr const char* kWavType = "audio/wav";

// The recording is read whole whatever its length: a session of several
// hours is still far below what a desktop holds in memory.
constexpr std::uint64_t kNoReadLimit = std::numeric_limits<std::uint64_t>::max();

void emit_status(EventSink& events, const char* status) {
  events.emit(ipc::event::kUploadStatus, json::value(status));
}

std::string path_text(const fs::path& path) { return utf8_lossy(os::path_to_utf8(path)); }

// A file or folder is there when its metadata can be read.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  return !ec && status.type() != fs::file_type::not_found && status.type() != fs::file_type::none;
}

// Removes a file (or a link), never a folder; errors are ignored.
void remove_file_quietly(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(path, ec))) return;
  fs::remove(path, ec);
}

void delete_local_files(const fs::path& recording, const fs::path& compressed) {
  remove_file_quietly(recording);
  if (path_exists(compressed)) remove_file_quietly(compressed);
}

std::uint64_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// Runs ffmpeg and waits for it. A bare program name means that no ffmpeg
// was found; it is not handed to the process launch, which would look for it
// in the working folder. Its failure reason is its last line of standard
// error; ffmpeg prints its banner and progress there as well, so only a tail
// is kept.
Result<os::ProcessOutcome> run_ffmpeg(const fs::path& program, const std::vector<std::string>& args) {
  constexpr std::size_t kStderrTailBytes = 4096;
  if (!program.has_parent_path()) return make_error(std::generic_category().message(ENOENT));
  return os::run_process_keeping_stderr_tail(program, args, kStderrTailBytes);
}

struct AudioToSend {
  std::vector<std::uint8_t> bytes;
  const char* content_type = kWavType;
};

struct FileToSend {
  fs::path path;
  const char* content_type;
};

// Makes the compressed copy's name a new, empty file of the user's own
// (0600) for ffmpeg to write into. Whatever stood there (a copy left by an
// upload cut short, or a link planted by someone else) is unlinked first,
// never written through: removing a link leaves the file it names alone.
Status create_compressed_file(const fs::path& compressed) {
  remove_file_quietly(compressed);
  std::FILE* file = os::create_private_file(compressed);
  if (file == nullptr) return make_error(std::generic_category().message(errno));
  std::fclose(file);
  return {};
}

// The compressed copies ffmpeg is writing now, for a quit to take away.
class CopiesInProgress {
 public:
  static CopiesInProgress& all() {
    static CopiesInProgress copies;
    return copies;
  }
  void add(const fs::path& copy) {
    const std::lock_guard lock(mutex_);
    copies_.insert(copy);
  }
  void remove(const fs::path& copy) {
    const std::lock_guard lock(mutex_);
    if (const auto found = copies_.find(copy); found != copies_.end()) copies_.erase(found);
  }
  std::vector<fs::path> list() const {
    const std::lock_guard lock(mutex_);
    return {copies_.begin(), copies_.end()};
  }

 private:
  mutable std::mutex mutex_;
  std::multiset<fs::path> copies_;
};

// Notes a copy as being written for as long as ffmpeg runs.
class CopyBeingWritten {
 public:
  explicit CopyBeingWritten(fs::path copy) : copy_(std::move(copy)) { CopiesInProgress::all().add(copy_); }
  ~CopyBeingWritten() { CopiesInProgress::all().remove(copy_); }
  CopyBeingWritten(const CopyBeingWritten&) = delete;
  CopyBeingWritten& operator=(const CopyBeingWritten&) = delete;

 private:
  fs::path copy_;
};

// Compresses the recording when ffmpeg can; otherwise the recording itself
// is what goes out.
FileToSend compress_recording(log::Logger& logger, const std::string& recording, const fs::path& compressed) {
  if (auto created = create_compressed_file(compressed); !created) {
    logger.write(fmt::format("[upload] cannot create the compressed copy ({}), uploading raw WAV",
                             created.error().text));
    return {os::path_from_utf8(recording), kWavType};
  }
  const fs::path program = resolve_ffmpeg(logger);
  const std::string compressed_text = path_text(compressed);
  const Result<os::ProcessOutcome> exit = [&] {
    const CopyBeingWritten being_written(compressed);
    return run_ffmpeg(program, ffmpeg_args(recording, compressed_text));
  }();
  if (!exit) {
    const std::string& why = exit.error().text;
    if (why.starts_with("terminated by signal")) {
      logger.write(fmt::format("[upload] ffmpeg failed ({}): ", why));
    } else {
      logger.write(fmt::format("[upload] ffmpeg not found ({}), uploading raw WAV", why));
    }
    return {os::path_from_utf8(recording), kWavType};
  }
  if (exit.value().exit_code != 0) {
    logger.write(fmt::format("[upload] ffmpeg failed (exit {}): {}", exit.value().exit_code,
                             last_line(exit.value().stderr_tail)));
    return {os::path_from_utf8(recording), kWavType};
  }
  // An ffmpeg that could not write (a full disk) may still exit 0 with an
  // empty file; judged by that file, the recording would be thrown away as
  // too small. Nothing compressed means the recording itself goes out.
  const std::uint64_t compressed_size = size_or_zero(compressed);
  if (compressed_size == 0) {
    logger.write("[upload] ffmpeg failed (empty output): ");
    return {os::path_from_utf8(recording), kWavType};
  }
  logger.write(fmt::format("[upload] compressed to {}", format_size(compressed_size)));
  return {compressed, kOggType};
}

Result<AudioToSend> prepare_audio(log::Logger& logger, const std::string& recording, const fs::path& compressed) {
  const FileToSend file = compress_recording(logger, recording, compressed);
  auto bytes = os::read_file(file.path, kNoReadLimit);
  if (!bytes) return make_error(fmt::format("read audio: {}", bytes.error().text));
  return AudioToSend{std::move(bytes.value()), file.content_type};
}

// Turns the service's answer into the stored session's id or the command's
// error text.
Result<std::string> read_reply(const HttpReply& reply) {
  if (reply.status < 200 || reply.status > 299) {
    const std::string body = reply.body_error ? std::string() : decode_body_text(reply.body, reply.content_type);
    return make_error(fmt::format("upload failed {} {}: {}", reply.status, reason_phrase(reply.status), body));
  }
  if (reply.body_error) return make_error(fmt::format("upload parse: {}", *reply.body_error));
  auto id = parse_session_id(reply.body);
  if (!id) return make_error(fmt::format("upload parse: {}", id.error().text));
  return id;
}

}  // namespace

void remove_unfinished_copies() {
  for (const auto& copy : CopiesInProgress::all().list()) remove_file_quietly(copy);
}

fs::path resolve_ffmpeg(log::Logger& logger) {
  const auto resource_dir = os::executable_dir();
  if (!resource_dir) {
    logger.write("[ffmpeg] could not resolve resource_dir");
  } else {
    const fs::path candidate = *resource_dir / os::path_from_utf8(kFfmpegFileName);
    logger.write(fmt::format("[ffmpeg] checking bundled path: {}", path_text(candidate)));
    if (path_exists(candidate)) {
      logger.write("[ffmpeg] found bundled ffmpeg");
      return candidate;
    }
    logger.write("[ffmpeg] bundled not found, falling back to PATH");
  }
  if (auto found = os::find_on_path(kFfmpegFileName)) return *found;
  return os::path_from_utf8(kFfmpegFileName);
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                            b == '-' || b == '.' || b == '_' || b == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

std::string format_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes < 1024 * 1024) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024.0);
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

UrlContext url_context(std::string_view context, std::size_t max_encoded_bytes) {
  const auto starts_a_character = [](char c) { return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U; };
  UrlContext out;
  std::size_t i = 0;
  while (i < context.size()) {
    std::size_t next = i + 1;
    while (next < context.size() && !starts_a_character(context[next])) ++next;
    ++out.chars_total;
    if (out.chars_kept == out.chars_total - 1) {
      std::string piece = percent_encode(context.substr(i, next - i));
      if (out.encoded.size() + piece.size() <= max_encoded_bytes) {
        out.encoded += piece;
        ++out.chars_kept;
      }
    }
    i = next;
  }
  return out;
}

std::string upload_url(const UploadRequest& request) {
  std::string url = fmt::format("{}/api/sessions/upload?duration={}", request.api_url, request.duration);
  if (request.tracking_id) url += "&tracking_id=" + percent_encode(*request.tracking_id);
  if (request.context && !request.context->empty()) url += "&context=" + url_context(*request.context).encoded;
  return url;
}

fs::path compressed_path(const fs::path& recording) {
  fs::path copy = recording;
  copy.replace_extension("ogg");
  return copy;
}

std::vector<std::string> ffmpeg_args(const std::string& recording, const std::string& compressed) {
  return {"-y", "-i", recording, "-c:a", "libopus", "-b:a", "32k", "-ar", "48000", "-ac", "2", compressed};
}

Result<std::string> parse_session_id(std::string_view body) {
  json::parse_options options;
  options.max_depth = 128;
  std::error_code ec;
  const json::value answer = json::parse(body, ec, {}, options);
  if (ec) return make_error("error decoding response body");
  if (const auto* object = answer.if_object()) {
    if (const auto* id = object->if_contains("id"); id != nullptr && id->is_string()) {
      return std::string(id->get_string());
    }
  }
  return std::string();
}

std::chrono::milliseconds TimeLimit::for_bytes(std::uint64_t bytes) const {
  // Held below a day, which every platform's time-out type can carry.
  constexpr std::uint64_t kMaxSeconds = 24 * 60 * 60;
  const std::uint64_t rate = std::max<std::uint64_t>(min_bytes_per_second, 1);
  const std::uint64_t body_seconds = std::min(bytes / rate + (bytes % rate != 0 ? 1 : 0), kMaxSeconds);
  const auto base_seconds = static_cast<std::uint64_t>(std::max<std::chrono::seconds::rep>(base.count(), 0));
  return std::chrono::seconds(std::min(base_seconds + body_seconds, kMaxSeconds));
}

boost::asio::awaitable<Result<std::string>> upload_session(boost::asio::thread_pool& pool, EventSinkPtr events,
                                                           log::LoggerPtr logger, UploadRequest request,
                                                           TimeLimit limit) {
  const fs::path recording = os::path_from_utf8(request.wav_path);
  if (!co_await run_blocking(pool, [&] { return path_exists(recording); })) {
    co_return make_error("Recording file not found");
  }
  logger->write("[upload] compressing audio...");
  emit_status(*events, "compressing");

  const fs::path compressed = compressed_path(recording);
  auto audio = co_await run_blocking(pool, [&] { return prepare_audio(*logger, request.wav_path, compressed); });
  if (!audio) co_return audio.error();

  if (audio->bytes.size() < kMinUploadBytes) {
    logger->write(fmt::format("[upload] skipping upload \u2014 audio too small ({} bytes)", audio->bytes.size()));
    emit_status(*events, "done");
    co_await run_blocking(pool, [&] { delete_local_files(recording, compressed); });
    co_return std::string();
  }

  emit_status(*events, "uploading");
  logger->write("[upload] uploading to server...");
  if (request.context) {
    if (const UrlContext context = url_context(*request.context); context.cut()) {
      logger->write(fmt::format("[upload] context cut to {} of {} characters to fit the request line",
                                context.chars_kept, context.chars_total));
    }
  }
  const std::vector<HttpHeader> headers{{"Authorization", "Bearer " + request.token},
                                        {"Content-Type", audio->content_type}};
  const std::string url = upload_url(request);
  HttpLimits limits;
  limits.total_time = limit.for_bytes(audio->bytes.size());
  auto reply =
      co_await run_blocking(pool, [&] { return http_post(url, headers, std::span(audio->bytes), limits); });
  if (!reply) co_return make_error(fmt::format("upload request: {}", reply.error().text));
  auto id = read_reply(reply.value());
  if (!id) co_return id.error();

  logger->write(
      fmt::format("[upload] done ({}, session {})", format_size(audio->bytes.size()),
                  log::bounded_peer_text(id.value())));
  emit_status(*events, "done");
  co_await run_blocking(pool, [&] { delete_local_files(recording, compressed); });
  co_return id;
}

}  // namespace vantorell::upload

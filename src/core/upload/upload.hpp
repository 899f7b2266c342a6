#pragma once
// The session upload: compresses a finished session's WAV recording into
// Ogg/Opus with ffmpeg (or sends the WAV itself when ffmpeg is missing or
// fails), posts it to the coaching service and deletes the local files once
// they are sent or too small to be worth sending.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/event_sink.hpp"
#include "core/log/log.hpp"
#include "core/result.hpp"

namespace vantorell::upload {

struct UploadRequest {
  std::string wav_path;
  std::string api_url;  // used as given: no slash added or removed
  std::string token;    // sent in the Authorization header only, never logged
  std::int64_t duration = 0;
  std::optional<std::string> context;
  std::optional<std::string> tracking_id;
};

// A file to send of fewer bytes holds no speech worth analysing.
inline constexpr std::uint64_t kMinUploadBytes = 4096;

// The longest an upload's request may take, given the bytes it sends: a
// fixed allowance for the connection, the service's work and its answer,
// plus the body at a rate that even a poor uplink keeps. The stall rule
// ends a request that stops moving; this ends one that keeps moving just
// fast enough to dodge it (an answer trickled a few bytes at a time).
struct TimeLimit {
  // Two minutes: the connection's own limit (30 s) and the stall rule's
  // minute of silence while the service works on the answer, with room.
  std::chrono::seconds base{120};
  // 16 KiB/s (128 kbit/s), below any uplink still in use: a one-hour
  // session's 14 MB Opus copy gets about 17 minutes in all, its 230 MB WAV
  // (sent when ffmpeg is missing) four hours.
  std::uint64_t min_bytes_per_second = 16 * 1024;

  std::chrono::milliseconds for_bytes(std::uint64_t bytes) const;
};

// The whole command: the stored session's id (empty when nothing was sent or
// the service named no text id), or the error text for the window. File
// work, ffmpeg and the request run on `pool` (the program's upload pool).
boost::asio::awaitable<Result<std::string>> upload_session(boost::asio::thread_pool& pool, EventSinkPtr events,
                                                           log::LoggerPtr logger, UploadRequest request,
                                                           TimeLimit limit = {});

// Removes the compressed copies ffmpeg is writing at this moment: for a quit,
// which ends ffmpeg with the program and would leave them cut off. Where
// the system keeps a file open by another process from being removed
// (Windows), the next start removes them instead (keep_recordings_list).
void remove_unfinished_copies();

// The program to run as ffmpeg: the copy in the program's own folder, else
// the one found on the search path, else the bare name (which cannot start).
std::filesystem::path resolve_ffmpeg(log::Logger& logger);

// RFC 3986 unreserved bytes kept, every other byte of the UTF-8 text as %XX.
std::string percent_encode(std::string_view text);

// "812 B", "1.5 KB", "3.2 MB".
std::string format_size(std::uint64_t bytes);

// How much of the context the upload URL carries, in encoded bytes: with
// the rest of the URL it stays far below the 8 KB request line that common
// servers accept (a longer one is refused on every retry alike).
inline constexpr std::size_t kMaxEncodedContextBytes = 6000;

// The context as the URL carries it: percent-encoded, cut between UTF-8
// characters so that its encoded form fits `max_encoded_bytes`.
struct UrlContext {
  std::string encoded;
  std::size_t chars_kept = 0;
  std::size_t chars_total = 0;
  bool cut() const { return chars_kept < chars_total; }
};
UrlContext url_context(std::string_view context, std::size_t max_encoded_bytes = kMaxEncodedContextBytes);

// The request URL: the base, the path, then duration, tracking_id
// (percent-encoded, so that an id with a blank or a "&" stays one value)
// and the context (bounded, see url_context) in that order.
std::string upload_url(const UploadRequest& request);

// The compressed copy beside the recording: its extension replaced by "ogg".
std::filesystem::path compressed_path(const std::filesystem::path& recording);

// ffmpeg's arguments: Opus in Ogg at 32 kbit/s, 48 kHz, two channels,
// written into the fresh private file made for it at `compressed` ("-y":
// that file exists by then).
std::vector<std::string> ffmpeg_args(const std::string& recording, const std::string& compressed);

// The service's answer to a successful upload: the text "id" of a JSON
// object, or the empty text for any other JSON; an error for a body that is
// no JSON.
Result<std::string> parse_session_id(std::string_view body);

}  // namespace vantorell::upload

// The session upload's pure parts: the request URL, the ffmpeg command line,
// size texts, the service's answer and the texts shown for failed answers.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/runtime.hpp"
#include "core/upload/decode.hpp"
#include "core/upload/http_post.hpp"
#include "core/upload/upload.hpp"
#include "recording_sink.hpp"

namespace {
using namespace vantorell::upload;
using vantorell::run_blocking;

// Turns each %XX back into its byte, so "%C3" becomes the single byte 0xC3. A '%' with fewer than
// two characters after it is copied as it stands, so an escape cut off at the end shows up in the
// result instead of vanishing.
std::string decode_percent_for_test(const std::string& encoded) {
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%' && i + 2 < encoded.size()) {
      out += static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += encoded[i];
    }
  }
  return out;
}

TEST(UploadTest, PercentEncodeKeepsOnlyUnreservedBytes) {
  // The encoder works on bytes, not characters: é is two bytes in UTF-8 and gives two escapes,
  // with upper-case hex digits. The row that starts with a NUL states its length, since a plain
  // literal would end at that byte.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a%20b"},
      {"\xC3\xA9", "%C3%A9"},  // é
      {"/?#&=+%", "%2F%3F%23%26%3D%2B%25"},
      {std::string("\0\x7F\xFF", 3), "%00%7F%FF"},
      {"line\nnext", "line%0Anext"},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(percent_encode(text), encoded) << text;
}

TEST(UploadTest, FormatSizeSwitchesUnitsAtTheirBoundaries) {
  // The unit is chosen from the byte count before rounding: 1048575 is one byte short of 1 MB, so
  // it stays in KB and rounds up to "1024.0 KB". 3355443 / 1048576 is just under 3.2.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},           {812, "812 B"},          {1023, "1023 B"},
      {1024, "1.0 KB"},     {1536, "1.5 KB"},        {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},  {3355443, "3.2 MB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_size(bytes), text) << bytes;
}

TEST(UploadTest, UrlCarriesDurationTrackingIdAndContextInThatOrder) {
  struct Case {
    const char* api;
    std::int64_t duration;
    std::optional<std::string> tracking_id;
    std::optional<std::string> context;
    const char* url;
  };
  // The two optional values treat empty text differently: an empty tracking id still gives
  // "tracking_id=", while an empty context leaves its parameter out. The base address is joined as
  // it stands, so a trailing slash gives a double one, and a negative duration is passed on.
  const Case cases[] = {
      {"http://h", 90, std::nullopt, std::nullopt, "http://h/api/sessions/upload?duration=90"},
      {"http://h/", 90, std::nullopt, std::nullopt, "http://h//api/sessions/upload?duration=90"},
      {"http://h", -3, "", "", "http://h/api/sessions/upload?duration=-3&tracking_id="},
      {"http://h", 7, "t-1 x", "Job interview: C++ & Rust",
       "http://h/api/sessions/upload?duration=7&tracking_id=t-1%20x&context=Job%20interview%3A%20C%2B%2B%20%26%20Rust"},
      // Plain ids stand as they are; anything else stays one value.
      {"http://h", 1, "3f2a-b_c.d~9", std::nullopt, "http://h/api/sessions/upload?duration=1&tracking_id=3f2a-b_c.d~9"},
      {"http://h", 1, "a&duration=9", std::nullopt,
       "http://h/api/sessions/upload?duration=1&tracking_id=a%26duration%3D9"},
      {"http://h", 1, "trk-\u00e9", std::nullopt, "http://h/api/sessions/upload?duration=1&tracking_id=trk-%C3%A9"},
      {"http://h", 7, std::nullopt, "ok", "http://h/api/sessions/upload?duration=7&context=ok"},
  };
  for (const auto& c : cases) {
    // The initialiser is positional and takes the context before the tracking id, the reverse of
    // their order in Case. Both are optional strings, so swapping them would still compile.
    const UploadRequest request{"r.wav", c.api, "secret", c.duration, c.context, c.tracking_id};
    EXPECT_EQ(upload_url(request), c.url);
  }
}

// A long context is cut between characters so that its encoded form fits;
// a short one is whole.
TEST(UploadTest, UrlContextIsCutBetweenCharactersToFitItsBound) {
  struct Case {
    std::string context;
    // Counted in characters, not bytes: é is one here.
    std::size_t kept;
  };
  const std::string e_acute = "\u00e9";  // two bytes, six encoded
  std::string mixed;
  // 999 characters at six encoded bytes each come to 5994, and "ab" brings that to 5996. The next
  // é would need 6002, so the cut falls there with 999 + 2 = 1001 characters kept. The final "c"
  // would fit alone, but what is kept has to be an unbroken prefix.
  for (int i = 0; i < 999; ++i) mixed += e_acute;
  mixed += "ab" + e_acute + "c";  // 5994 + 2 bytes; the next six no longer fit
  const Case cases[] = {
      {"short context", 13},
      {std::string(6000, 'a'), 6000},
      {std::string(12000, 'a'), 6000},
      {mixed, 1001},
  };
  for (const auto& c : cases) {
    const UrlContext out = url_context(c.context);
    EXPECT_EQ(out.chars_kept, c.kept);
    EXPECT_LE(out.encoded.size(), kMaxEncodedContextBytes);
    // An escape split by the cut, such as a trailing "%C", would be decoded as those literal
    // characters and no longer match the start of the input.
    EXPECT_TRUE(c.context.starts_with(decode_percent_for_test(out.encoded)));
  }
  // 999 + 2 + 1 + 1 characters, counted over the whole input and not just the part kept.
  EXPECT_EQ(url_context(mixed).chars_total, 1003U);
  EXPECT_TRUE(url_context(mixed).cut());
  EXPECT_FALSE(url_context("short").cut());
}

TEST(UploadTest, TheTimeLimitIsItsBasePlusTheBodyAtTheLeastRate) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const TimeLimit limit;  // 120 s and 16 KiB/s
  // A started second counts as a whole one: 16384 bytes take one second and 16385 take two.
  // 14,400,000 / 16384 is about 878.9, hence 879. The largest count is there for overflow:
  // rounding up by adding the rate less one before dividing would wrap round to almost no time,
  // where a cap of 24 hours is expected.
  const struct {
    std::uint64_t bytes;
    milliseconds expected;
  } cases[] = {
      {0, seconds(120)},
      {1, seconds(121)},
      {16 * 1024, seconds(121)},
      {16 * 1024 + 1, seconds(122)},
      {14'400'000, seconds(120 + 879)},  // an hour of Opus at 32 kbit/s
      {~std::uint64_t{0}, seconds(24 * 60 * 60)},  // held below a day
  };
  for (const auto& c : cases) EXPECT_EQ(limit.for_bytes(c.bytes), c.expected) << c.bytes;
  // With its own base and rate: 2 s plus 2500 / 1000 rounded up to 3 s.
  EXPECT_EQ((TimeLimit{seconds(2), 1000}.for_bytes(2500)), seconds(5));
}

TEST(UploadTest, FfmpegGetsTwelveArgumentsForOpusInOgg) {
  // The order matters to ffmpeg, which applies options to the next file named: those after the
  // input describe the output. -y makes it overwrite an existing output without asking. The
  // program's name is not part of the list.
  EXPECT_EQ(ffmpeg_args("/tmp/s/rec.wav", "/tmp/s/rec.ogg"),
            (std::vector<std::string>{"-y", "-i", "/tmp/s/rec.wav", "-c:a", "libopus", "-b:a", "32k", "-ar",
                                      "48000", "-ac", "2", "/tmp/s/rec.ogg"}));
}

TEST(UploadTest, CompressedCopyReplacesOrAddsTheExtension) {
  // Just the last extension is replaced, and a dot in a directory name does not count as one. A
  // name that merely begins with a dot has no extension for std::filesystem, so .ogg is added to
  // it.
  const std::pair<const char*, const char*> cases[] = {
      {"/tmp/s/rec.wav", "/tmp/s/rec.ogg"},
      {"/tmp/s/rec", "/tmp/s/rec.ogg"},
      {"/tmp/s.d/rec.tar.wav", "/tmp/s.d/rec.tar.ogg"},
      {"/tmp/s/.hidden", "/tmp/s/.hidden.ogg"},
  };
  for (const auto& [recording, copy] : cases) EXPECT_EQ(compressed_path(recording).string(), copy) << recording;
}

TEST(UploadTest, SessionIdIsTheTextIdOfAnObjectOnly) {
  // Well-formed JSON without a text id is a success with an empty id, not an error. White space
  // around the document is accepted.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id": "s-42", "other": 1})", "s-42"},
      {R"({"id": 42})", ""},
      {R"({})", ""},
      {R"(["s-42"])", ""},
      {R"("s-42")", ""},
      {" {\"id\":\"\"} \n", ""},
  };
  for (const auto& [body, id] : cases) {
    const auto parsed = parse_session_id(body);
    ASSERT_TRUE(parsed.ok()) << body;
    EXPECT_EQ(parsed.value(), id) << body;
  }
  // Bodies that are not exactly one valid JSON document: empty, HTML, truncated, two documents in
  // a row, and a string that is not UTF-8. They share one error text.
  for (const char* body : {"", "<html>oops</html>", R"({"id": "s-42")", "{} {}", "{\"id\":\"\xFF\"}"}) {
    const auto parsed = parse_session_id(body);
    ASSERT_FALSE(parsed.ok()) << body;
    EXPECT_EQ(parsed.error().text, "error decoding response body");
  }
}

TEST(UploadTest, ReasonPhrasesAreTheStandardOnes) {
  EXPECT_EQ(reason_phrase(401), "Unauthorized");
  EXPECT_EQ(reason_phrase(500), "Internal Server Error");
  EXPECT_EQ(reason_phrase(418), "I'm a teapot");
  // Codes without a registered phrase, inside the usual classes and beyond them, get a fixed
  // placeholder.
  for (int code : {299, 444, 499, 599, 999}) EXPECT_EQ(reason_phrase(code), "<unknown status code>") << code;
}

TEST(UploadTest, RequestsThatCannotBeBuiltFailWithoutShowingHeaderValues) {
  const std::string token = "tok-secret";
  // A line break inside the value would start a header of its own. The exact match on the error
  // below also shows that it names the header and leaves the token out.
  const auto injected = http_post("http://127.0.0.1:9/", {{"Authorization", "Bearer " + token + "\r\nX-Admin: 1"}}, {});
  ASSERT_FALSE(injected.ok());
  EXPECT_EQ(injected.error().text, "builder error: invalid value for the Authorization header");

  const auto ftp = http_post("ftp://127.0.0.1/api/sessions/upload", {}, {});
  ASSERT_FALSE(ftp.ok());
  EXPECT_TRUE(ftp.error().text.starts_with("builder error: ")) << ftp.error().text;
}

// Blocking work leaves the caller's thread, and its value or its exception
// comes back to the caller.
TEST(UploadTest, RunBlockingHandsBackValuesAndExceptions) {
  boost::asio::io_context io;
  boost::asio::thread_pool blocking(1);
  const auto caller = std::this_thread::get_id();
  std::optional<std::thread::id> worker;
  std::optional<int> value;
  std::string thrown;
  // The detached token discards the coroutine's outcome, so results leave through the captured
  // locals. They stay alive because io.run() returns before this scope ends.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        value = co_await run_blocking(blocking, [&] {
          worker = std::this_thread::get_id();
          return 42;
        });
        try {
          // The exception is thrown on the pool's thread and has to surface at this co_await,
          // where an ordinary catch can take it.
          co_await run_blocking(blocking, []() -> int { throw std::runtime_error("disk gone"); });
        } catch (const std::runtime_error& e) {
          thrown = e.what();
        }
      },
      boost::asio::detached);
  // Has to keep running while the pool works; if it returned early, the value and the text would
  // still be empty.
  io.run();
  EXPECT_EQ(value, 42);
  ASSERT_TRUE(worker.has_value());
  EXPECT_NE(*worker, caller);
  EXPECT_EQ(thrown, "disk gone");
}

TEST(UploadTest, ErrorBodiesAreDecodedByBomThenCharset) {
  struct Case {
    std::string body;
    const char* content_type;
    const char* text;
  };
  // A byte order mark decides first, then the charset parameter, quoted or not, then UTF-8. The
  // mark itself is not part of the text. UTF-16 rows state their length because they contain NUL
  // bytes.
  const Case cases[] = {
      {"caf\xC3\xA9", "", "caf\xC3\xA9"},
      {"caf\xE9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
      {"\x93q\x94", "text/plain;charset=\"windows-1252\"", "\xE2\x80\x9Cq\xE2\x80\x9D"},
      {"caf\xE9", "text/plain", "caf\xEF\xBF\xBD"},  // UTF-8 by default, the bad byte replaced
      {"\xEF\xBB\xBFok", "text/plain; charset=latin1", "ok"},  // the BOM wins
      {std::string("\xFF\xFEo\0k\0", 6), "", "ok"},
      {std::string("\xFE\xFF\0o\0k", 6), "", "ok"},
      {std::string("o\0k\0", 4), "text/plain; charset=UTF-16LE", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_body_text(c.body, c.content_type), c.text) << c.content_type;
}

TEST(UploadTest, LastLineOfOutput) {
  // One final line break ends the last line and does not start another, so "one\n\n" has an empty
  // last line. A carriage return before the break is dropped too.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"one", "one"},
      {"one\ntwo\n", "two"},
      {"one\r\ntwo\r\n", "two"},
      {"one\n\n", ""},
      {"one\ntwo", "two"},
  };
  for (const auto& [output, line] : cases) EXPECT_EQ(last_line(output), line) << output;
}

}  // namespace

namespace {
namespace fs = std::filesystem;

// A file that cannot be opened reads as empty text.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A link planted at the compressed copy's name must not carry ffmpeg's
// output into the file it names; the copy is a new file of the user's own.
TEST(UploadTest, TheCompressedCopyIsNeverWrittenThroughWhatStandsAtItsName) {
  // Leftovers of an earlier run are removed first, since creating the link fails when its name is
  // taken.
  const fs::path dir = fs::path(::testing::TempDir()) / "upload-planted-link";
  fs::remove_all(dir);
  fs::create_directories(dir / "bin");
  // An ffmpeg that writes its last argument and records the copy's mode as
  // it found it.
  const fs::path ffmpeg = dir / "bin" / "ffmpeg";
  // The loop leaves the last argument in `out`, and stat runs before head writes, so the mode is
  // the one the file had beforehand. The script sets its own PATH because the test's holds nothing
  // but the fake's directory.
  std::ofstream(ffmpeg) << "#!/bin/sh\nPATH=/usr/bin:/bin\nfor a; do out=$a; done\nstat -c %a \"$out\" > \"$0.mode\" 2>/dev/null\n"
                           "head -c 5000 /dev/zero > \"$out\"\n";
  fs::permissions(ffmpeg, fs::perms::owner_all);
  std::ofstream(dir / "session.wav") << std::string(8000, 'w');
  std::ofstream(dir / "victim") << "keep";
  fs::create_symlink(dir / "victim", dir / "session.ogg");

  const char* old_path = std::getenv("PATH");
  // Copied before PATH is changed, as setenv may invalidate the pointer getenv returned.
  const std::string saved_path = old_path != nullptr ? old_path : "";
  ::setenv("PATH", (dir / "bin").c_str(), 1);
  auto sink = std::make_shared<vantorell::test::RecordingSink>();
  auto logger = std::make_shared<vantorell::log::Logger>(*sink, [] { return std::nullopt; });
  UploadRequest request;
  request.wav_path = (dir / "session.wav").string();
  // Nothing listens there: the upload fails after the compression and the
  // files stay to be looked at.
  request.api_url = "http://127.0.0.1:1";
  request.token = "t";
  boost::asio::io_context io;
  boost::asio::thread_pool blocking(1);
  std::optional<vantorell::Result<std::string>> answer;
  testing::internal::CaptureStderr();
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { answer = co_await upload_session(blocking, sink, logger, request); },
      boost::asio::detached);
  io.run();
  testing::internal::GetCapturedStderr();
  ::setenv("PATH", saved_path.c_str(), 1);

  // PATH is restored by now, so an assertion that returns early cannot leave the fake ffmpeg to
  // later tests. The answer need only exist.
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(read_text(dir / "victim"), "keep");
  // Needed besides the size check, because file_size follows links and is_symlink does not.
  EXPECT_FALSE(fs::is_symlink(dir / "session.ogg"));
  EXPECT_EQ(fs::file_size(dir / "session.ogg"), 5000U);
  // The copy already existed, open to its owner alone, before ffmpeg wrote to it. Had it been
  // missing, stat would have printed nothing here.
  EXPECT_EQ(read_text(dir / "bin" / "ffmpeg.mode"), "600\n");
}

}  // namespace

/*
 * Turns a body's bytes into UTF-8 text and picks the last line out of some output. For a body, a
 * byte order mark decides the encoding first, then the charset parameter of the content type, and
 * UTF-8 is the fallback. Malformed input never fails the call: what cannot be decoded comes out as
 * replacement characters. The functions share no state, so they may be called in any order.
 */
#include "core/upload/decode.hpp"

#include <array>
#include <cstdint>

#include "core/base/text.hpp"

namespace vantorell::upload {

namespace {

constexpr char32_t kReplacement = kReplacementCharacter;

std::string utf16_lossy(std::string_view bytes, bool little_endian) {
  std::string out;
  auto unit_at = [&](std::size_t i) -> char16_t {
    const auto lo = static_cast<std::uint8_t>(bytes[little_endian ? i : i + 1]);
    const auto hi = static_cast<std::uint8_t>(bytes[little_endian ? i + 1 : i]);
    return static_cast<char16_t>((hi << 8) | lo);
  };
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    const char16_t unit = unit_at(i);
    // A high surrogate needs both bytes of a following low one, hence i + 3. D83D DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. If the pair is broken, only this unit is replaced
    // and the next is decoded on its own.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < bytes.size()) {
      const char16_t next = unit_at(i + 2);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (next - 0xDC00));
        // Skips the low surrogate; the loop's own step skips the high one.
        i += 2;
        continue;
      }
    }
    append_utf8(out, unit >= 0xD800 && unit <= 0xDFFF ? kReplacement : unit);
  }
  if (i < bytes.size()) append_utf8(out, kReplacement);  // an odd byte at the end
  return out;
}

// windows-1252's characters for 0x80 to 0x9F; the other bytes are Latin-1.
constexpr std::array<char16_t, 32> kWindows1252High{
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string windows1252(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<std::uint8_t>(c);
    // Byte 0x93 takes entry 19, U+201C; a byte outside the range is its own code point.
    append_utf8(out, b >= 0x80 && b <= 0x9F ? kWindows1252High[b - 0x80] : b);
  }
  return out;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// The charset parameter of a Content-Type value, lower-cased, or empty.
std::string charset_of(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    const std::size_t end = rest.find(';');
    std::string_view param = trim(rest.substr(0, end));
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && lower_ascii(trim(param.substr(0, eq))) == "charset") {
      std::string_view value = trim(param.substr(eq + 1));
      // The size check keeps a lone quote from counting as both ends, which would make size() - 2
      // wrap around.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return lower_ascii(value);
    }
    // `end` counts from pos + 1, so this is the next semicolon's place in the whole value.
    pos = end == std::string_view::npos ? end : pos + 1 + end;
  }
  return {};
}

bool is_latin1_family(const std::string& charset) {
  for (const char* label : {"iso-8859-1", "iso8859-1", "iso_8859-1", "latin1", "l1", "us-ascii", "ascii",
                            "windows-1252", "cp1252", "x-cp1252"}) {
    if (charset == label) return true;
  }
  return false;
}

}  // namespace

std::string decode_body_text(std::string_view body, std::string_view content_type) {
  // The mark is cut off so that it does not show up in the text.
  if (body.starts_with("\xEF\xBB\xBF")) return utf8_lossy(body.substr(3));
  if (body.starts_with("\xFF\xFE")) return utf16_lossy(body.substr(2), true);
  if (body.starts_with("\xFE\xFF")) return utf16_lossy(body.substr(2), false);
  const std::string charset = charset_of(content_type);
  // Plain "utf-16" without a mark is read as little-endian.
  if (charset == "utf-16le" || charset == "utf-16") return utf16_lossy(body, true);
  if (charset == "utf-16be") return utf16_lossy(body, false);
  if (is_latin1_family(charset)) return windows1252(body);
  return utf8_lossy(body);
}

std::string last_line(std::string_view output) {
  // Only one line end is dropped: "a\nb\r\n" gives "b", but "a\n\n" gives an empty line.
  if (output.ends_with('\n')) {
    output.remove_suffix(1);
    if (output.ends_with('\r')) output.remove_suffix(1);
  }
  const std::size_t start = output.rfind('\n');
  return utf8_lossy(start == std::string_view::npos ? output : output.substr(start + 1));
}

}  // namespace vantorell::upload

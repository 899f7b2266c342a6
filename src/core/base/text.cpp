/*
 * Decodes bytes one at a time into code points and writes them back out as UTF-8. The decoder's
 * state is the bits gathered so far, the continuation bytes due and seen, and the range allowed
 * for the next byte; append_utf8 encodes both finished code points and replacements.
 */
#include "core/base/text.hpp"

#include <cctype>
#include <cstdint>

namespace vantorell {

// The value picks the length: 0xE9 takes two bytes, 0xC0 | 3 and 0x80 | 0x29, giving C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  char32_t cp = 0;
  int needed = 0;
  int seen = 0;
  std::uint8_t lower = 0x80;
  std::uint8_t upper = 0xBF;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    if (needed == 0) {
      if (b <= 0x7F) {
        out += static_cast<char>(b);
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        cp = b & 0x1Fu;
      } else if (b >= 0xE0 && b <= 0xEF) {
        // Narrower bounds for the second byte keep out overlong forms (below U+0800) and
        // surrogates (from U+D800).
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
        cp = b & 0x0Fu;
      } else if (b >= 0xF0 && b <= 0xF4) {
        // Likewise bars overlong forms below U+10000 and values above U+10FFFF.
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
        cp = b & 0x07u;
      } else {
        append_utf8(out, kReplacementCharacter);
      }
      continue;
    }
    if (b < lower || b > upper) {
      // The sequence broke off: one replacement for what came so far, and
      // this byte starts afresh.
      cp = 0;
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      append_utf8(out, kReplacementCharacter);
      // Cancels the loop's increment; with `needed` now zero the byte is read as a lead, so E2 82
      // 41 gives U+FFFD, then "A".
      --i;
      continue;
    }
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (b & 0x3Fu);
    if (++seen == needed) {
      append_utf8(out, cp);
      cp = 0;
      needed = seen = 0;
    }
  }
  // Input ended inside a sequence.
  if (needed != 0) append_utf8(out, kReplacementCharacter);
  return out;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values other than EOF, hence the unsigned cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace vantorell

#pragma once
// Text helpers every part shares: bytes to valid UTF-8 for display, log
// lines and error texts.
#include <string>
#include <string_view>

namespace vantorell {

// The Unicode replacement character, U+FFFD.
inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Appends the UTF-8 form of the code point `cp`.
void append_utf8(std::string& out, char32_t cp);

// UTF-8 as given, each ill-formed sequence replaced by one U+FFFD (the
// maximal-subpart rule of the Unicode and WHATWG decoders). Whatever arrives
// (a service's answer, a child's output, a path) becomes displayable text.
std::string utf8_lossy(std::string_view bytes);

// `text` with its ASCII letters in lower case: scheme, host, header and
// setting names, which compare without regard to case.
std::string lower_ascii(std::string_view text);

}  // namespace vantorell

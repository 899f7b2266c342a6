#pragma once
// An HTTP body or a program's output to display text for error texts and log
// lines: valid UTF-8, with U+FFFD standing in for what cannot be decoded
// (utf8_lossy, in core/base/text.hpp, for bytes meant to be UTF-8).
#include <string>
#include <string_view>

namespace vantorell::upload {

// An HTTP body as text: a byte-order mark decides first (UTF-8, UTF-16LE,
// UTF-16BE), then the charset parameter of `content_type`, else UTF-8.
// Known charsets: UTF-8, UTF-16LE/BE and the Latin-1 family (decoded as
// windows-1252, as browsers do); any other is read as UTF-8.
std::string decode_body_text(std::string_view body, std::string_view content_type);

// The last line of a program's output, the empty text when there is none.
// Lines end at line feeds; a carriage return before a line feed is dropped.
std::string last_line(std::string_view output);

}  // namespace vantorell::upload

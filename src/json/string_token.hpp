#pragma once
// The one reader of a JSON string token for the hand-written readers that go over a text without
// building a document (the speech service's messages, the benchmark's corpus). It decodes the
// escapes and says what is wrong and where; each reader words its own error from that.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace quillo::json {

enum class StringTokenFault {
  not_a_string,           // the token does not start with '"'
  unterminated,           // the text ends before the closing quote
  control_character,      // a byte below 0x20 that is not escaped
  invalid_utf8,           // a run of bytes that is no UTF-8 (only with Utf8::check)
  escape_at_end,          // the text ends right after a backslash
  invalid_escape,         // a backslash before a character that names no escape
  short_hex,              // fewer than four characters are left after "\u"
  invalid_hex,            // one of the four characters after "\u" is no hex digit
  lone_low_surrogate,     // "\uDC00".."\uDFFF" with no high surrogate before it
  missing_low_surrogate,  // a high surrogate escape not followed by "\u"
  invalid_low_surrogate,  // a high surrogate escape followed by one that is no low surrogate
};

struct StringTokenError {
  StringTokenFault fault;
  // Byte offset: the offending byte; the end of the text for unterminated and escape_at_end; the
  // first character that is no hex digit (or the end) for short_hex and invalid_hex; the
  // backslash of the first escape for lone_low_surrogate and invalid_low_surrogate; the byte
  // after the high surrogate's digits for missing_low_surrogate; the start of the run for
  // invalid_utf8.
  std::size_t at;
};

// Whether the bytes between escapes must be UTF-8; a reader whose whole text was checked before
// may skip the check.
enum class Utf8 { check, trusted };

// Reads the string token that starts at text[at] (its opening quote) and decodes it into `out`
// (overwritten). Gives the offset just past the closing quote.
std::expected<std::size_t, StringTokenError> read_string_token(std::string_view text, std::size_t at,
                                                               std::string& out, Utf8 utf8 = Utf8::check);

}  // namespace quillo::json

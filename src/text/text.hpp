#pragma once
// Unicode helpers over UTF-8 text (ICU underneath; no ICU type leaks out of this header).
//
// Text is UTF-8 in std::string / std::string_view. Input from outside may be invalid UTF-8:
// every reader here decodes an ill-formed sequence as U+FFFD (one per maximal subpart, as the
// WHATWG and ICU decoders do) and never reads past the end of the view.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::text {

inline constexpr char32_t replacement_character = U'\uFFFD';

// One decoded scalar value and the number of bytes it took (1 to 4; 1 for most invalid bytes).
struct Decoded {
  char32_t scalar;
  std::size_t length;
};

// Decodes the scalar value that starts at byte `pos` (pos < s.size()).
Decoded decode_at(std::string_view s, std::size_t pos);
// All scalar values of `s`, in order.
std::u32string decode(std::string_view s);
// UTF-8 encoding of scalar values (surrogates and values above U+10FFFF become U+FFFD).
std::string encode(std::u32string_view scalars);
void append_utf8(std::string& out, char32_t scalar);
// True when `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);
// `s` with every ill-formed sequence replaced by U+FFFD (a copy of `s` when it is valid).
std::string sanitize_utf8(std::string_view s);

// Calls f(char32_t scalar, std::size_t byte_offset, std::size_t byte_length) for each scalar.
template <class F>
void for_each_scalar(std::string_view s, F&& f) {
  for (std::size_t pos = 0; pos < s.size();) {
    if (const auto byte = static_cast<unsigned char>(s[pos]); byte < 0x80) {  // ASCII, inline
      f(char32_t{byte}, pos, std::size_t{1});
      ++pos;
      continue;
    }
    const Decoded d = decode_at(s, pos);
    f(d.scalar, pos, d.length);
    pos += d.length;
  }
}

// Case mapping with the full Unicode mappings (root locale). `to_lower` of a string applies the
// final-sigma rule ("ΟΔΟΣ" -> "οδος").
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
// Full mapping of one character: every character of the mapping ('İ' -> "i\u0307").
std::string lower_char(char32_t c);
std::string upper_char(char32_t c);
// The first character of the full mapping alone ('İ' -> 'i', 'ß' upper -> 'S').
char32_t lower_char_first(char32_t c);
char32_t upper_char_first(char32_t c);
// ASCII-only case mapping: bytes A-Z / a-z change, every other byte is kept.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool equals_ascii_case_insensitive(std::string_view a, std::string_view b);

// Character properties.
bool is_alphabetic(char32_t c);    // Alphabetic
bool is_numeric(char32_t c);       // general category Nd, Nl or No ('½' is numeric)
bool is_alphanumeric(char32_t c);  // is_alphabetic || is_numeric
bool is_uppercase(char32_t c);     // Uppercase
bool is_lowercase(char32_t c);     // Lowercase
bool is_whitespace(char32_t c);    // White_Space (U+0020, U+00A0, U+3000, ...)

// Splitting and trimming on White_Space. Pieces are views into `s`; empty pieces are skipped.
std::vector<std::string_view> split_whitespace(std::string_view s);
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Character boundaries (a boundary is any offset not inside a well-formed multi-byte sequence).
bool is_char_boundary(std::string_view s, std::size_t offset);
// The largest boundary at or below `max_bytes` (s.size() when the text is shorter).
std::size_t floor_char_boundary(std::string_view s, std::size_t max_bytes);
// `s` cut to at most `max_bytes` bytes, never inside a character.
std::string_view truncate_at_char_boundary(std::string_view s, std::size_t max_bytes);

// Number of scalar values in `s`.
std::size_t char_count(std::string_view s);

}  // namespace quillo::text

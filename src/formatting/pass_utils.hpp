#pragma once
// Small helpers shared by the formatting passes (internal to the module).
#include <cstddef>
#include <string>
#include <string_view>

#include "text/text.hpp"

namespace quillo::formatting::detail {

inline bool is_ascii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
inline bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
inline bool is_ascii_alnum(char c) { return is_ascii_digit(c) || is_ascii_lower(c) || is_ascii_upper(c); }
inline char ascii_lower_char(char c) { return is_ascii_upper(c) ? static_cast<char>(c + 32) : c; }
inline char ascii_upper_char(char c) { return is_ascii_lower(c) ? static_cast<char>(c - 32) : c; }

inline bool is_one_of(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }
inline bool ends_with_any(std::string_view s, std::string_view set) {
  return !s.empty() && is_one_of(s.back(), set);
}

// Passes read outside text that may be ill-formed UTF-8: they work on `s` itself when it is
// valid and otherwise on a copy with each ill-formed sequence replaced by U+FFFD, kept in
// `storage`. So the output is always valid and the valid text around a bad byte survives.
inline std::string_view valid_utf8(std::string_view s, std::string& storage) {
  if (is_ascii(s) || text::is_valid_utf8(s)) return s;
  storage = text::sanitize_utf8(s);
  return storage;
}

// Full Unicode lower-casing of a string; for ASCII text that is plain ASCII lower-casing.
inline std::string lower_full(std::string_view s) {
  if (is_ascii(s)) return text::ascii_lower(s);
  return text::to_lower(s);
}

// `s` without its trailing characters from `set`.
inline std::string_view strip_trailing(std::string_view s, std::string_view set) {
  while (!s.empty() && is_one_of(s.back(), set)) s.remove_suffix(1);
  return s;
}

// `s` without its trailing U+0020 spaces.
inline std::string_view trim_trailing_spaces(std::string_view s) { return strip_trailing(s, " "); }

}  // namespace quillo::formatting::detail

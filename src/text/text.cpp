/*
 * Reads UTF-8 text one scalar at a time and builds repair, case mapping, classification, trimming
 * and cutting on that. The decoder consumes at least one byte per step and turns malformed bytes
 * into U+FFFD, so the loops resting on it finish on any input. Case mapping takes a byte-wise path
 * for pure ASCII; other text is made well-formed and then handed to ICU, through one case map
 * opened on first use and shared from then on. Offsets and lengths count bytes, not characters.
 * Splitting, trimming and truncating return views into the caller's text, which must outlive them.
 */
#include "text/text.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace quillo::text {
namespace {

constexpr char32_t max_scalar = 0x10FFFF;

bool is_ascii_byte(unsigned char b) { return b < 0x80; }
bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }
// UTF-16 surrogate halves are code points but not scalars, and UTF-8 has no well-formed encoding
// for them.
bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }
bool is_scalar(char32_t c) { return c <= max_scalar && !is_surrogate(c); }

bool all_ascii(std::string_view s) {
  // Eight bytes at a time: the high bit of any byte marks non-ASCII text.
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    // Copied rather than read through a cast pointer, because the text may start at any address
    // and a cast would break alignment and aliasing rules.
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080ULL) return false;
  }
  for (; i < s.size(); ++i) {
    if (!is_ascii_byte(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// One decoding step. The flag is needed because a U+FFFD in the result may be a real U+FFFD from
// the text or the mark of a malformed sequence.
struct Sequence {
  Decoded decoded;
  bool well_formed;
};

// Decodes one sequence by the well-formed byte table of the Unicode standard (Table 3-7). An
// ill-formed sequence ends at the first byte that cannot continue it: that maximal subpart is
// one U+FFFD, and the byte that broke it starts the next sequence.
Sequence decode_sequence(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(pos);
  if (is_ascii_byte(lead)) return {{lead, 1}, true};

  std::size_t needed;        // continuation bytes after the lead
  // The narrowed ranges below apply to the first continuation byte alone. Rejecting there is what
  // keeps overlong forms, surrogates and values above U+10FFFF out of the result.
  unsigned char low = 0x80;  // allowed range of the first continuation byte
  unsigned char high = 0xBF;
  char32_t value;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return {{replacement_character, 1}, false};  // continuation byte, C0, C1, F5..FF
  }

  // Counts the bytes accepted so far, lead included, and so doubles as the amount to skip on
  // failure. For E2 82 41 the loop stops at 41 with length 2: one U+FFFD covers E2 82, and
  // decoding resumes at 41.
  std::size_t length = 1;
  for (std::size_t k = 0; k < needed; ++k) {
    const std::size_t i = pos + length;
    if (i >= s.size()) return {{replacement_character, length}, false};
    const unsigned char b = byte(i);
    const unsigned char lo = k == 0 ? low : 0x80;
    const unsigned char hi = k == 0 ? high : 0xBF;
    if (b < lo || b > hi) return {{replacement_character, length}, false};
    // Each continuation byte adds six bits. For E2 82 AC the value goes from 0x2 to 0x82 to
    // 0x20AC, the euro sign.
    value = (value << 6) | (b & 0x3F);
    ++length;
  }
  return {{value, length}, true};
}

// Root-locale case mapping of UTF-8 text through ICU. The input must be well-formed.
using Utf8CaseFunction = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

const UCaseMap* root_case_map() {
  // Initialized once, even when several threads arrive together, and kept open for the life of the
  // process. If opening fails, the null result is kept too, with no second attempt.
  static const UCaseMap* const map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
    return U_SUCCESS(status) ? m : nullptr;
  }();
  return map;
}

// Case mapping is best effort: with no case map, an oversized text or an ICU error, the text comes
// back unchanged.
std::string icu_case_map(std::string_view valid, Utf8CaseFunction function) {
  const UCaseMap* map = root_case_map();
  // ICU takes int32_t lengths. With at most INT32_MAX / 2 bytes of input, the buffer of one and a
  // half times that plus 8 still fits the type.
  if (map == nullptr || valid.size() > static_cast<std::size_t>(INT32_MAX / 2)) return std::string(valid);
  const auto source_length = static_cast<int32_t>(valid.size());
  // Full mappings can lengthen text ("ß" -> "SS"): start with some headroom and retry once with
  // the exact size ICU reports.
  std::string out(valid.size() + valid.size() / 2 + 8, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t written =
      function(map, out.data(), static_cast<int32_t>(out.size()), valid.data(), source_length, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(written), '\0');
    // ICU functions return at once when the status passed in already holds a failure, so it must
    // be cleared before the retry. The exact-size buffer has no room for a terminating null, which
    // ICU reports as a warning that U_FAILURE does not count.
    status = U_ZERO_ERROR;
    written =
        function(map, out.data(), static_cast<int32_t>(out.size()), valid.data(), source_length, &status);
  }
  if (U_FAILURE(status)) return std::string(valid);
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Picks the cheapest route that is correct: ASCII needs no ICU, valid text goes to ICU uncopied,
// and malformed text is repaired first because the mapping expects well-formed input.
std::string case_map_text(std::string_view s, Utf8CaseFunction function,
                          std::string (*ascii)(std::string_view)) {
  if (all_ascii(s)) return ascii(s);
  if (is_valid_utf8(s)) return icu_case_map(s, function);
  return icu_case_map(sanitize_utf8(s), function);
}

// Returns a string because one character can map to several: upper-casing U+00DF gives "SS". A
// value that is no scalar is encoded as U+FFFD before mapping.
std::string case_map_char(char32_t c, Utf8CaseFunction function, std::string (*ascii)(std::string_view)) {
  if (c < 0x80) {
    const char byte = static_cast<char>(c);
    return ascii(std::string_view(&byte, 1));
  }
  std::string encoded;
  append_utf8(encoded, c);
  return icu_case_map(encoded, function);
}

// Moves the 26 letters that start at `First` by 0x20 (down for lower case, up for upper) with no
// branch, so the loop over a whole string vectorizes.
template <unsigned char First, bool Down>
void shift_ascii_letters(std::string& text) {
  for (char& ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    // The subtraction wraps in unsigned char, so one comparison checks both ends of the range.
    // With First = 'A', '@' gives 255 and '[' gives 26, both outside. Bytes from 0x80 up also give
    // 26 or more for either letter case, so multi-byte characters pass through untouched.
    const unsigned char shift = static_cast<unsigned char>(b - First) < 26 ? 0x20 : 0;
    ch = static_cast<char>(Down ? b + shift : b - shift);
  }
}

char ascii_lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }
char ascii_upper_char(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c; }

char32_t first_scalar(const std::string& mapped) {
  return mapped.empty() ? replacement_character : decode_at(mapped, 0).scalar;
}

bool ascii_whitespace(char32_t c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

}  // namespace

// ---- UTF-8 ---------------------------------------------------------------------------------

Decoded decode_at(std::string_view s, std::size_t pos) {
  // The position must be below the size of the text; there is no check for an empty view or an end
  // position.
  const auto lead = static_cast<unsigned char>(s[pos]);
  if (is_ascii_byte(lead)) return {lead, 1};
  return decode_sequence(s, pos).decoded;
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  // A scalar takes at least one byte, so the byte count is an upper bound for the number of
  // scalars.
  out.reserve(s.size());
  for_each_scalar(s, [&](char32_t c, std::size_t, std::size_t) { out.push_back(c); });
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values above U+10FFFF are replaced here, which keeps the appended bytes
  // well-formed whatever the caller passes.
  if (!is_scalar(c)) c = replacement_character;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode(std::u32string_view scalars) {
  std::string out;
  out.reserve(scalars.size());
  for (char32_t c : scalars) append_utf8(out, c);
  return out;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    if (is_ascii_byte(static_cast<unsigned char>(s[pos]))) {
      ++pos;
      continue;
    }
    const Sequence seq = decode_sequence(s, pos);
    if (!seq.well_formed) return false;
    pos += seq.decoded.length;
  }
  return true;
}

std::string sanitize_utf8(std::string_view s) {
  // Valid text is copied whole after one scan; the rebuilding loop runs for malformed text alone.
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t pos = 0; pos < s.size();) {
    const Sequence seq = decode_sequence(s, pos);
    if (seq.well_formed) {
      // Copies the original bytes instead of encoding the scalar again; only malformed parts
      // change.
      out.append(s.substr(pos, seq.decoded.length));
    } else {
      append_utf8(out, replacement_character);
    }
    pos += seq.decoded.length;
  }
  return out;
}

// ---- case mapping --------------------------------------------------------------------------

std::string to_lower(std::string_view s) { return case_map_text(s, ucasemap_utf8ToLower, ascii_lower); }
std::string to_upper(std::string_view s) { return case_map_text(s, ucasemap_utf8ToUpper, ascii_upper); }

std::string lower_char(char32_t c) { return case_map_char(c, ucasemap_utf8ToLower, ascii_lower); }
std::string upper_char(char32_t c) { return case_map_char(c, ucasemap_utf8ToUpper, ascii_upper); }

// Keeps just the first scalar of the mapping, so the rest of a longer one is lost: U+0130
// lower-cases to "i" plus a combining dot, and this returns "i".
char32_t lower_char_first(char32_t c) {
  if (c < 0x80) return static_cast<unsigned char>(ascii_lower_char(static_cast<char>(c)));
  return first_scalar(lower_char(c));
}

char32_t upper_char_first(char32_t c) {
  if (c < 0x80) return static_cast<unsigned char>(ascii_upper_char(static_cast<char>(c)));
  return first_scalar(upper_char(c));
}

// Leaves non-ASCII letters as they are and keeps the byte length, unlike to_lower.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  shift_ascii_letters<'A', true>(out);
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  shift_ascii_letters<'a', false>(out);
  return out;
}

bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower_char(x) == ascii_lower_char(y);
         });
}

// ---- properties ----------------------------------------------------------------------------

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // The range check comes before the cast because UChar32 is signed and a huge value would turn
  // negative.
  return c <= max_scalar && u_isUAlphabetic(static_cast<UChar32>(c));
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  if (c > max_scalar) return false;
  // Wider than decimal digits: letter numbers such as the Roman numeral U+2160 and other numbers
  // such as U+00BD (one half) count too.
  const auto category = u_charType(static_cast<UChar32>(c));
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

bool is_uppercase(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return c <= max_scalar && u_isUUppercase(static_cast<UChar32>(c));
}

bool is_lowercase(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return c <= max_scalar && u_isULowercase(static_cast<UChar32>(c));
}

bool is_whitespace(char32_t c) {
  if (c < 0x80) return ascii_whitespace(c);
  return c <= max_scalar && u_isUWhiteSpace(static_cast<UChar32>(c));
}

// ---- splitting and trimming ----------------------------------------------------------------

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  bool in_piece = false;
  for_each_scalar(s, [&](char32_t c, std::size_t offset, std::size_t) {
    if (is_whitespace(c)) {
      // A piece is closed by the white space after it. Runs of white space add nothing, since the
      // flag is already down, so no piece is empty.
      if (in_piece) pieces.push_back(s.substr(start, offset - start));
      in_piece = false;
    } else if (!in_piece) {
      start = offset;
      in_piece = true;
    }
  });
  // Text that does not end in white space leaves its last piece open, and it is added here.
  if (in_piece) pieces.push_back(s.substr(start));
  return pieces;
}

std::string_view trim_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const Decoded d = decode_at(s, pos);
    if (!is_whitespace(d.scalar)) break;
    pos += d.length;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
  // Walk back from the end: the last character starts at most three bytes before it. An
  // ill-formed tail decodes as U+FFFD, which is not white space, so the walk stops there.
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(s[start]))) --start;
    const Decoded d = decode_at(s, start);
    // The decoded character must end exactly at the current end. In a space followed by a stray
    // 0x80, the walk back lands on the space, whose length of 1 falls short of 2, so nothing is
    // trimmed.
    if (start + d.length != end || !is_whitespace(d.scalar)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// ---- boundaries ----------------------------------------------------------------------------

bool is_char_boundary(std::string_view s, std::size_t offset) {
  // Tested before the range check and the byte access, so that the end of the text counts as a
  // boundary without reading past it.
  if (offset == 0 || offset == s.size()) return true;
  if (offset > s.size()) return false;
  if (!is_continuation(static_cast<unsigned char>(s[offset]))) return true;
  // A continuation byte is inside a character only when a lead byte at most three bytes back
  // starts a well-formed sequence that reaches past it.
  for (std::size_t back = 1; back <= 3 && back <= offset; ++back) {
    const std::size_t lead = offset - back;
    if (is_continuation(static_cast<unsigned char>(s[lead]))) continue;
    const Sequence seq = decode_sequence(s, lead);
    // In the euro sign E2 82 AC, offset 2 leads back to E2 at 0, whose sequence of 3 bytes reaches
    // past 2, so it is no boundary. Malformed sequences protect nothing and may be cut anywhere.
    return !(seq.well_formed && lead + seq.decoded.length > offset);
  }
  return true;
}

std::size_t floor_char_boundary(std::string_view s, std::size_t max_bytes) {
  if (max_bytes >= s.size()) return s.size();
  // Steps down to the nearest boundary. The loop cannot pass 0, which counts as one. For "a" plus
  // a euro sign and a limit of 3, offsets 3 and 2 lie inside the sign, so the result is 1.
  std::size_t offset = max_bytes;
  while (!is_char_boundary(s, offset)) --offset;
  return offset;
}

std::string_view truncate_at_char_boundary(std::string_view s, std::size_t max_bytes) {
  return s.substr(0, floor_char_boundary(s, max_bytes));
}

// Counts scalars, not bytes or visible glyphs. A malformed subpart counts as one, matching the
// single U+FFFD that sanitize_utf8 writes for it.
std::size_t char_count(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < s.size(); ++count) pos += decode_at(s, pos).length;
  return count;
}

}  // namespace quillo::text

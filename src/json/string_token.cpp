/*
 * Decodes one JSON string token in a single forward pass, alternating between runs of plain bytes,
 * which are copied whole, and escapes, which are decoded one at a time. The offset is handed from
 * helper to helper and back, and the first fault ends the read with its kind and position. On
 * failure `out` keeps whatever was decoded before the fault, so callers should use it only on
 * success.
 */
#include "json/string_token.hpp"

#include "text/text.hpp"

namespace quillo::json {
namespace {

using Fault = StringTokenFault;

std::unexpected<StringTokenError> fault(Fault kind, std::size_t at) {
  return std::unexpected(StringTokenError{kind, at});
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at text[at]. With fewer than four characters left the escape is short,
// whatever they are; it is reported at the first one that is no digit (or the end).
std::expected<char32_t, StringTokenError> read_hex4(std::string_view text, std::size_t at) {
  // Needs at <= text.size(), or the unsigned subtraction wraps; both calls in read_escape ensure
  // it.
  const Fault kind = text.size() - at < 4 ? Fault::short_hex : Fault::invalid_hex;
  char32_t value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const int digit = i < text.size() ? hex_digit(text[i]) : -1;
    if (digit < 0) return fault(kind, i);
    value = value * 16 + static_cast<char32_t>(digit);
  }
  return value;
}

// The escape whose backslash is at text[backslash], appended to `out`; gives the offset after it.
std::expected<std::size_t, StringTokenError> read_escape(std::string_view text, std::size_t backslash,
                                                         std::string& out) {
  std::size_t at = backslash + 1;
  if (at == text.size()) return fault(Fault::escape_at_end, at);
  switch (text[at++]) {
    case '"':
      out += '"';
      return at;
    case '\\':
      out += '\\';
      return at;
    case '/':
      out += '/';
      return at;
    case 'b':
      out += '\b';
      return at;
    case 'f':
      out += '\f';
      return at;
    case 'n':
      out += '\n';
      return at;
    case 'r':
      out += '\r';
      return at;
    case 't':
      out += '\t';
      return at;
    case 'u':
      break;
    default:
      // The switch has already stepped past the character, so at - 1 points back to it.
      return fault(Fault::invalid_escape, at - 1);
  }
  auto scalar = read_hex4(text, at);
  if (!scalar) return std::unexpected(scalar.error());
  at += 4;
  char32_t c = *scalar;
  if (c >= 0xDC00 && c <= 0xDFFF) return fault(Fault::lone_low_surrogate, backslash);
  if (c >= 0xD800 && c <= 0xDBFF) {
    // Here `at` is just past the first four digits; the length test comes first so that both index
    // reads stay in bounds.
    if (text.size() - at < 2 || text[at] != '\\' || text[at + 1] != 'u')
      return fault(Fault::missing_low_surrogate, at);
    auto low = read_hex4(text, at + 2);
    if (!low) return std::unexpected(low.error());
    at += 6;
    if (*low < 0xDC00 || *low > 0xDFFF) return fault(Fault::invalid_low_surrogate, backslash);
    c = 0x10000 + ((c - 0xD800) << 10) + (*low - 0xDC00);
  }
  text::append_utf8(out, c);
  return at;
}

}  // namespace

std::expected<std::size_t, StringTokenError> read_string_token(std::string_view text, std::size_t at,
                                                               std::string& out, Utf8 utf8) {
  // Clearing comes before any reading, so `text` must not be a view into `out`.
  out.clear();
  if (at >= text.size() || text[at] != '"') return fault(Fault::not_a_string, at);
  ++at;
  for (;;) {
    // A run of plain bytes is appended whole.
    const std::size_t run = at;
    bool non_ascii = false;
    while (at < text.size() && text[at] != '"' && text[at] != '\\') {
      const auto c = static_cast<unsigned char>(text[at]);
      if (c < 0x20) return fault(Fault::control_character, at);
      non_ascii = non_ascii || c >= 0x80;
      ++at;
    }
    const std::string_view piece = text.substr(run, at - run);
    // Checking run by run cannot split a valid multi-byte character, since runs end only at ASCII
    // bytes or the end of the text. Pure ASCII runs skip the check.
    if (utf8 == Utf8::check && non_ascii && !text::is_valid_utf8(piece))
      return fault(Fault::invalid_utf8, run);
    out.append(piece);
    if (at == text.size()) return fault(Fault::unterminated, at);
    if (text[at] == '"') return at + 1;
    auto next = read_escape(text, at, out);
    if (!next) return std::unexpected(next.error());
    // Continues after the escape; an escaped quote was consumed there, so it cannot end the token.
    at = *next;
  }
}

}  // namespace quillo::json

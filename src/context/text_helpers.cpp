/*
 * Measures UTF-8 text in UTF-16 units, maps such counts back to byte offsets, and cuts short
 * excerpts at character boundaries. Line endings have to be normalized before an offset is
 * measured or mapped, because joining CR LF into one LF changes both counts. The two line excerpts
 * share one splitter that drops blank lines, and no state is kept between calls.
 */
#include <vector>

#include "context/context.hpp"
#include "text/text.hpp"

namespace quillo::context {

namespace {

std::size_t utf16_width(char32_t c) { return c > 0xFFFF ? 2 : 1; }

// The lines of `text` split at LF, trimmed, without the blank ones.
std::vector<std::string_view> content_lines(std::string_view text) {
  // The views point into `text`, which must outlive them.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text::trim(text.substr(start, end - start));
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::string truncate_bytes(std::string_view text, std::size_t max_bytes) {
  return std::string(text::truncate_at_char_boundary(text, max_bytes));
}

// CR LF and a lone CR both become one LF, so "a\r\nb\rc" gives "a\nb\nc".
std::string normalize_line_endings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    out += '\n';
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

// A count that falls inside a surrogate pair is rounded up to the end of that character: for "a",
// U+1F600, "b", 2 units give byte 5. A count past the end, such as 9, gives found = false and the
// text's size.
ByteOffset utf16_to_byte_offset(std::string_view text, std::uint64_t units) {
  if (units == 0) return {true, 0};
  std::uint64_t count = 0;
  std::optional<std::size_t> boundary;
  text::for_each_scalar(text, [&](char32_t c, std::size_t offset, std::size_t length) {
    if (boundary) return;
    count += utf16_width(c);
    if (count >= units) boundary = offset + length;
  });
  if (boundary) return {true, *boundary};
  return {count >= units, text.size()};
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  text::for_each_scalar(text, [&](char32_t c, std::size_t, std::size_t) { units += utf16_width(c); });
  return units;
}

std::optional<std::string> last_line_tail(std::string_view text, std::size_t limit) {
  const auto lines = content_lines(text);
  if (lines.empty()) return std::nullopt;
  const std::string_view line = lines.back();
  if (line.size() <= limit) return std::string(line);
  // The cut may fall inside a multi-byte character, so it is moved to a character boundary.
  return std::string(line.substr(text::floor_char_boundary(line, line.size() - limit)));
}

std::optional<std::string> first_line_head(std::string_view text, std::size_t limit) {
  const auto lines = content_lines(text);
  if (lines.empty()) return std::nullopt;
  return truncate_bytes(lines.front(), limit);
}

}  // namespace quillo::context

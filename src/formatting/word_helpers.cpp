// Word helpers: how spoken words are normalised for comparison, and small casing tests.
#include <string>

#include "formatting/detail.hpp"
#include "formatting/formatting.hpp"
#include "formatting/pass_utils.hpp"
#include "text/text.hpp"

namespace quillo::formatting {

// Reduces words to a form for comparison and walks text by word or line. Both cursors keep a
// position and return slices of the text, which must outlive them, while first_normalized_word and
// first_nonempty_line advance the caller's cursor and return owned strings. normalize_word keeps
// only lower-cased alphanumerics, so "Don't," becomes "dont" and "--" becomes empty.
std::string normalize_word(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const char byte = text[pos];
    if (static_cast<unsigned char>(byte) < 0x80) {
      if (detail::is_ascii_alnum(byte)) out.push_back(detail::ascii_lower_char(byte));
      ++pos;
      continue;
    }
    // Ill-formed bytes decode as U+FFFD, which is not alphanumeric, so they are dropped.
    const text::Decoded d = text::decode_at(text, pos);
    if (text::is_alphanumeric(d.scalar)) text::append_utf8(out, text::lower_char_first(d.scalar));
    pos += d.length;
  }
  return out;
}

std::optional<std::string_view> detail::WordCursor::next() {
  // Skip white space, then take the run of characters up to the next white space.
  std::size_t start = std::string_view::npos;
  while (pos_ < text_.size()) {
    const text::Decoded d = text::decode_at(text_, pos_);
    if (text::is_whitespace(d.scalar)) {
      // pos_ stays on the white space, which the next call skips.
      if (start != std::string_view::npos) return text_.substr(start, pos_ - start);
    } else if (start == std::string_view::npos) {
      start = pos_;
    }
    pos_ += d.length;
  }
  if (start != std::string_view::npos) return text_.substr(start);
  return std::nullopt;
}

// An empty line comes back as an empty view, not as nullopt: "a\r\n\nb\n" gives "a", "", "b" and
// then the end, with no extra line after the last feed.
std::optional<std::string_view> detail::LineCursor::next() {
  if (pos_ >= text_.size()) return std::nullopt;
  const std::size_t feed = text_.find('\n', pos_);
  std::string_view line;
  if (feed == std::string_view::npos) {
    line = text_.substr(pos_);
    pos_ = text_.size();
  } else {
    line = text_.substr(pos_, feed - pos_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos_ = feed + 1;
  }
  return line;
}

std::optional<std::string> detail::first_normalized_word(WordCursor& words) {
  // Words of punctuation alone normalise to nothing and are passed over; the cursor ends just
  // after the word found, so a caller can go on from there.
  while (const auto word = words.next()) {
    std::string normalized = normalize_word(*word);
    if (!normalized.empty()) return normalized;
  }
  return std::nullopt;
}

std::optional<std::string> detail::first_nonempty_line(LineCursor& lines) {
  while (const auto line = lines.next()) {
    const std::string_view trimmed = text::trim(*line);
    if (!trimmed.empty()) {
      // The checked view may point into storage, so it is copied before storage goes out of scope.
      std::string storage;
      return std::string(detail::valid_utf8(trimmed, storage));
    }
  }
  return std::nullopt;
}

std::string capitalize_first(std::string_view word) {
  if (word.empty()) return {};
  std::string storage;
  const std::string_view valid = detail::valid_utf8(word, storage);
  const text::Decoded first = text::decode_at(valid, 0);
  std::string out;
  out.reserve(valid.size() + 4);
  if (first.scalar < 0x80) {
    out.push_back(detail::ascii_upper_char(static_cast<char>(first.scalar)));
  } else {
    out += text::upper_char(first.scalar);
  }
  // The rest starts after the first character's own length, since its upper case may take a
  // different number of bytes.
  out.append(valid.substr(first.length));
  return out;
}

bool has_inner_uppercase(std::string_view text) {
  if (text.empty()) return false;
  // Starts after the first character: "Hello" is false, "iPhone" and "USA" are true.
  for (std::size_t pos = text::decode_at(text, 0).length; pos < text.size();) {
    const char byte = text[pos];
    if (static_cast<unsigned char>(byte) < 0x80) {
      if (detail::is_ascii_upper(byte)) return true;
      ++pos;
      continue;
    }
    const text::Decoded d = text::decode_at(text, pos);
    if (text::is_uppercase(d.scalar)) return true;
    pos += d.length;
  }
  return false;
}

}  // namespace quillo::formatting

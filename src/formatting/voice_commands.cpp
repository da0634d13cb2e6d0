// Spoken formatting commands: "comma", "new line", "open paren", "bullet point", ...
//
// Each table row is searched for on its own, in table order, over the text as the earlier rows
// left it. A phrase is only taken where a command is likely (at the start, after a sentence
// mark, or as a separate word for the symbol rows) and must stand alone on its right, so that
// "periodic" or "the trial period" stay as they are.
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "formatting/formatting.hpp"
#include "formatting/pass_utils.hpp"
#include "text/text.hpp"

namespace quillo::formatting {
namespace {

using detail::is_one_of;

enum class Kind { line_break, mark, single_word_symbol, multi_word_symbol };

struct SymbolRow {
  std::string_view phrase;
  std::string_view output;
  Kind kind;
};

// "new line" and "new paragraph" are also in the final-turn command table
// (spoken_commands/spoken_commands.cpp, build_table). That one decides whether a whole turn or
// sentence is a command, which the final text applies as an edit as the turn arrives; these rows
// replace the phrase inside the collected text afterwards, where it is part of longer speech.
// Both run in every dictation, so a row added to one usually belongs in the other.
constexpr std::array<SymbolRow, 44> symbol_rows{{
    {"new paragraph", "\n\n", Kind::line_break},
    {"new line", "\n", Kind::line_break},
    {"newline", "\n", Kind::line_break},
    {"period", ".", Kind::mark},
    {"full stop", ".", Kind::mark},
    {"comma", ",", Kind::mark},
    {"question mark", "?", Kind::mark},
    {"exclamation mark", "!", Kind::mark},
    {"exclamation point", "!", Kind::mark},
    {"colon", ":", Kind::mark},
    {"semicolon", ";", Kind::mark},
    {"open parentheses", "(", Kind::multi_word_symbol},
    {"close parentheses", ")", Kind::multi_word_symbol},
    {"open parenthesis", "(", Kind::multi_word_symbol},
    {"close parenthesis", ")", Kind::multi_word_symbol},
    {"open paren", "(", Kind::multi_word_symbol},
    {"close paren", ")", Kind::multi_word_symbol},
    {"open bracket", "[", Kind::multi_word_symbol},
    {"close bracket", "]", Kind::multi_word_symbol},
    {"open curly", "{", Kind::multi_word_symbol},
    {"close curly", "}", Kind::multi_word_symbol},
    {"open brace", "{", Kind::multi_word_symbol},
    {"close brace", "}", Kind::multi_word_symbol},
    {"open quote", "\"", Kind::multi_word_symbol},
    {"close quote", "\"", Kind::multi_word_symbol},
    {"at sign", "@", Kind::multi_word_symbol},
    {"dollar sign", "$", Kind::multi_word_symbol},
    {"percent sign", "%", Kind::multi_word_symbol},
    {"hash sign", "#", Kind::multi_word_symbol},
    {"hashtag", "#", Kind::single_word_symbol},
    {"equals sign", "=", Kind::multi_word_symbol},
    {"plus sign", "+", Kind::multi_word_symbol},
    {"pipe sign", "|", Kind::multi_word_symbol},
    {"pipe", "|", Kind::single_word_symbol},
    {"backtick", "`", Kind::single_word_symbol},
    {"underscore", "_", Kind::single_word_symbol},
    {"ampersand", "&", Kind::single_word_symbol},
    {"fat arrow", "=>", Kind::multi_word_symbol},
    {"double colon", "::", Kind::multi_word_symbol},
    {"arrow sign", "->", Kind::multi_word_symbol},
    {"arrow", "->", Kind::single_word_symbol},
    {"dot dot dot", "...", Kind::multi_word_symbol},
    {"triple dot", "...", Kind::multi_word_symbol},
    {"ellipsis", "...", Kind::single_word_symbol},
}};

struct ListRow {
  std::string_view phrase;
  std::string_view marker;
  bool bullet;  // bullet rows may also follow a comma
};

constexpr std::array<ListRow, 23> list_rows{{
    {"bullet point", "\n- ", true},   {"next bullet", "\n- ", true},    {"next item", "\n- ", true},
    {"number one", "\n1. ", false},   {"number two", "\n2. ", false},   {"number three", "\n3. ", false},
    {"number four", "\n4. ", false},  {"number five", "\n5. ", false},  {"number six", "\n6. ", false},
    {"number seven", "\n7. ", false}, {"number eight", "\n8. ", false}, {"number nine", "\n9. ", false},
    {"number ten", "\n10. ", false},  {"number 1", "\n1. ", false},     {"number 2", "\n2. ", false},
    {"number 3", "\n3. ", false},     {"number 4", "\n4. ", false},     {"number 5", "\n5. ", false},
    {"number 6", "\n6. ", false},     {"number 7", "\n7. ", false},     {"number 8", "\n8. ", false},
    {"number 9", "\n9. ", false},     {"number 10", "\n10. ", false},
}};

constexpr std::string_view sentence_marks = ",.!?";   // passed over right after a phrase
constexpr std::string_view dropped_marks = ",.:;!?";  // dropped before a break or mark

// The ASCII character that `c` lower-cases to as a whole, or 0 when it lower-cases to anything
// else (U+212A KELVIN SIGN lower-cases to "k"). Only upper-case characters change when
// lower-cased (title-case ones map to non-ASCII letters), so the others skip the case mapping.
char ascii_lower_form(char32_t c) {
  if (c < 0x80) return detail::ascii_lower_char(static_cast<char>(c));
  if (!text::is_uppercase(c)) return 0;
  const char32_t first = text::lower_char_first(c);
  if (first >= 0x80 || text::lower_char(c).size() != 1) return 0;
  return static_cast<char>(first);
}

// The end of `phrase` matched at `pos`, comparing each character of the text in its lower-case
// form, or npos. The span is measured in the text, so no byte outside it is ever touched.
std::size_t match_at(std::string_view text, std::size_t pos, std::string_view phrase) {
  for (const char want : phrase) {
    if (pos >= text.size()) return std::string_view::npos;
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      if (detail::ascii_lower_char(static_cast<char>(byte)) != want) return std::string_view::npos;
      ++pos;
      continue;
    }
    const text::Decoded d = text::decode_at(text, pos);
    if (ascii_lower_form(d.scalar) != want) return std::string_view::npos;
    pos += d.length;
  }
  return pos;
}

struct Match {
  std::size_t start;
  std::size_t end;
};

// A copy of the text with every character that lower-cases to an ASCII character replaced by
// it. Used to skip rows whose phrase cannot occur: a replacement never makes a new occurrence,
// since every output holds a character that no phrase has.
std::string folded_copy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      out.push_back(detail::ascii_lower_char(static_cast<char>(byte)));
      ++pos;
      continue;
    }
    const text::Decoded d = text::decode_at(text, pos);
    const char folded = ascii_lower_form(d.scalar);
    if (folded != 0) {
      out.push_back(folded);
    } else {
      out.append(text.substr(pos, d.length));
    }
    pos += d.length;
  }
  return out;
}

// The text being rewritten. When no multi-byte character lower-cases to ASCII (the usual case),
// `lower` is a byte-for-byte lower-cased copy kept in step with it, and a search is a plain find.
struct Work {
  std::string text;
  std::string lower;
  bool aligned = false;

  // Every replacement output is free of upper-case letters, so it goes into both copies as it is.
  void replace(std::size_t pos, std::size_t count, std::string_view with) {
    text.replace(pos, count, with);
    if (aligned) lower.replace(pos, count, with);
  }

  std::optional<Match> find(std::size_t from, std::string_view phrase) const {
    if (aligned) {
      const std::size_t at = lower.find(phrase, from);
      if (at == std::string::npos) return std::nullopt;
      return Match{at, at + phrase.size()};
    }
    for (std::size_t pos = from; pos < text.size(); ++pos) {
      const std::size_t end = match_at(text, pos, phrase);
      if (end != std::string_view::npos) return Match{pos, end};
    }
    return std::nullopt;
  }
};

// The end of the run of ",.!?" after `end`, or npos when the text then goes on with anything
// other than a space or a line break.
std::size_t right_test(std::string_view text, std::size_t end) {
  std::size_t pos = end;
  while (pos < text.size() && is_one_of(text[pos], sentence_marks)) ++pos;
  if (pos == text.size() || text[pos] == ' ' || text[pos] == '\n') return pos;
  return std::string_view::npos;
}

std::size_t skip_spaces(std::string_view text, std::size_t pos) {
  while (pos < text.size() && text[pos] == ' ') ++pos;
  return pos;
}

// Just after the last character before `pos` that is not a space, or 0.
std::size_t back_over_spaces(std::string_view text, std::size_t pos) {
  while (pos > 0 && text[pos - 1] == ' ') --pos;
  return pos;
}

// Replaces one occurrence of a symbol row, or returns false when the match is not a command.
bool replace_symbol(Work& work, const SymbolRow& row, Match m) {
  const std::string_view view = work.text;
  const bool multi_word = row.kind == Kind::multi_word_symbol;

  if (multi_word) {
    if (m.start != 0 && view[m.start - 1] != ' ') return false;
  } else if (m.start != 0) {
    const std::string_view before = text::trim_end(view.substr(0, m.start));
    if (!before.empty() && !detail::ends_with_any(before, sentence_marks)) return false;
  }

  const std::size_t run_end = right_test(view, m.end);
  if (run_end == std::string_view::npos) return false;

  std::size_t left = 0;
  if (multi_word) {
    if (m.start != 0) {
      const std::size_t k = back_over_spaces(view, m.start);
      left = (k > 0 && is_one_of(view[k - 1], "\n,.!?")) ? k : m.start;
    }
  } else {
    left = back_over_spaces(view, m.start);
    if (row.kind == Kind::line_break || row.kind == Kind::mark) {
      while (left > 0 && is_one_of(view[left - 1], dropped_marks)) --left;
    }
  }
  const std::size_t right = skip_spaces(view, run_end);

  std::string output;
  switch (row.kind) {
    case Kind::line_break: {
      const std::string_view kept = text::trim_end(view.substr(0, left));
      if (!kept.empty() && !detail::ends_with_any(kept, dropped_marks)) output = ".";
      output += row.output;
      break;
    }
    case Kind::mark:
      output = row.output;
      if (right < view.size() && detail::is_ascii_alnum(view[right])) output += ' ';
      break;
    case Kind::single_word_symbol:
    case Kind::multi_word_symbol:
      output = row.output;
      break;
  }
  work.replace(left, right - left, output);
  return true;
}

// `rest` with its first alphabetic character upper-cased when that is an ASCII lower-case letter.
void capitalize_first_letter(std::string& s, std::size_t from) {
  for (std::size_t pos = from; pos < s.size();) {
    const text::Decoded d = text::decode_at(s, pos);
    if (text::is_alphabetic(d.scalar)) {
      s[pos] = detail::ascii_upper_char(s[pos]);
      return;
    }
    pos += d.length;
  }
}

// Replaces one occurrence of a list row, or returns false when the match is not a command.
bool replace_list_item(Work& work, const ListRow& row, Match m) {
  const std::string_view view = work.text;
  const bool after_comma =
      row.bullet && m.start > 0 && detail::ends_with_any(text::trim_end(view.substr(0, m.start)), ",");

  bool accepted = m.start == 0 || after_comma;
  if (!accepted) {
    const std::string_view before = detail::trim_trailing_spaces(view.substr(0, m.start));
    accepted = before.empty() || detail::ends_with_any(before, "\n.!?");
  }
  if (!accepted && m.start >= 2) accepted = view.substr(m.start - 2, 2) == "- ";
  if (!accepted) return false;

  const std::size_t run_end = right_test(view, m.end);
  if (run_end == std::string_view::npos) return false;

  std::size_t left = back_over_spaces(view, m.start);
  if (after_comma && left > 0 && view[left - 1] == ',') --left;
  const std::size_t right = skip_spaces(view, run_end);

  std::string inserted;
  if (after_comma && left > 0 && !is_one_of(view[left - 1], "\n.!?")) inserted = ".";
  std::string_view marker = row.marker;
  if (left == 0 || view[left - 1] == '\n') marker.remove_prefix(1);
  inserted += marker;

  const std::size_t rest_at = left + inserted.size();
  work.replace(left, right - left, inserted);
  capitalize_first_letter(work.text, rest_at);
  return true;
}

// Upper-cases the first non-white-space character after each line break when it is a-z.
void capitalize_after_line_breaks(std::string& text) {
  for (std::size_t pos = text.find('\n'); pos != std::string::npos;) {
    ++pos;
    while (pos < text.size()) {
      const text::Decoded d = text::decode_at(text, pos);
      if (!text::is_whitespace(d.scalar)) break;
      pos += d.length;
    }
    if (pos >= text.size()) break;
    text[pos] = detail::ascii_upper_char(text[pos]);
    pos = text.find('\n', pos);
  }
}

constexpr std::size_t row_count = symbol_rows.size() + list_rows.size();

std::string_view phrase_of(std::size_t row) {
  return row < symbol_rows.size() ? symbol_rows[row].phrase : list_rows[row - symbol_rows.size()].phrase;
}

// An inline comparison: most candidates differ within the first two bytes, where a library
// call would cost more than the comparison itself.
bool has_prefix_at(std::string_view text, std::size_t pos, std::string_view prefix) {
  if (text.size() - pos < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (text[pos + i] != prefix[i]) return false;
  }
  return true;
}

// Which phrases occur anywhere in the folded text, found in one scan: at each byte only the
// rows whose phrase starts with that byte are compared.
std::array<bool, row_count> rows_occurring(std::string_view folded, bool& any) {
  static const auto by_first_byte = [] {
    std::array<std::vector<std::size_t>, 128> index;
    for (std::size_t row = 0; row < row_count; ++row) {
      index[static_cast<unsigned char>(phrase_of(row)[0])].push_back(row);
    }
    return index;
  }();
  std::array<bool, row_count> occurs{};
  for (std::size_t pos = 0; pos < folded.size(); ++pos) {
    const auto byte = static_cast<unsigned char>(folded[pos]);
    if (byte >= 0x80) continue;
    for (const std::size_t row : by_first_byte[byte]) {
      if (!occurs[row] && has_prefix_at(folded, pos, phrase_of(row))) occurs[row] = any = true;
    }
  }
  return occurs;
}

// Runs the rows of one table in order, skipping those whose phrase is not in the text at all.
template <class Rows, class Replace>
void apply_rows(Work& work, const Rows& rows, const bool* occurs, Replace replace) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!occurs[i]) continue;
    std::size_t from = 0;
    while (const auto m = work.find(from, rows[i].phrase)) {
      if (!replace(work, rows[i], *m)) from = m->end;
      // A replacement may have shortened the text before the search position.
      if (from > work.text.size()) from = work.text.size();
    }
  }
}

}  // namespace

std::string apply_voice_commands(std::string_view input) {
  std::string storage;
  const std::string_view valid = detail::valid_utf8(input, storage);
  std::string folded = folded_copy(valid);

  // Text in which no phrase occurs comes back as it is, line breaks and all.
  bool any = false;
  const std::array<bool, row_count> occurs = rows_occurring(folded, any);
  if (!any) return std::string(valid);

  const bool aligned = folded.size() == valid.size();
  Work work{std::string(valid), aligned ? std::move(folded) : std::string(), aligned};
  apply_rows(work, symbol_rows, occurs.data(), replace_symbol);
  apply_rows(work, list_rows, occurs.data() + symbol_rows.size(), replace_list_item);
  capitalize_after_line_breaks(work.text);
  return std::move(work.text);
}

}  // namespace quillo::formatting

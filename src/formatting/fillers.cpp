// Hesitation words and informal spoken contractions.
#include <array>
#include <string>
#include <vector>

#include "formatting/formatting.hpp"
#include "formatting/pass_utils.hpp"
#include "text/text.hpp"

namespace quillo::formatting {
namespace {

// True when the piece, lower-cased with the full mapping and stripped of its trailing
// ",.:;!?", is "um" or "uh".
bool is_filler(std::string_view piece) {
  constexpr std::string_view marks = ",.:;!?";
  if (detail::is_ascii(piece)) {
    const std::string_view core = detail::strip_trailing(piece, marks);
    return core.size() == 2 && detail::ascii_lower_char(core[0]) == 'u' &&
           (detail::ascii_lower_char(core[1]) == 'm' || detail::ascii_lower_char(core[1]) == 'h');
  }
  const std::string lowered = text::to_lower(piece);
  const std::string_view core = detail::strip_trailing(lowered, marks);
  return core == "um" || core == "uh";
}

bool starts_with_lowercase_letter(std::string_view piece) {
  const text::Decoded d = text::decode_at(piece, 0);
  return d.scalar < 0x80 ? detail::is_ascii_lower(static_cast<char>(d.scalar)) : text::is_lowercase(d.scalar);
}

}  // namespace

std::string remove_fillers(std::string_view input) {
  std::string storage;
  const std::string_view valid = detail::valid_utf8(input, storage);

  // Pieces between U+0020 spaces; other white space stays inside them.
  std::vector<std::string_view> pieces;
  for (std::size_t pos = 0; pos <= valid.size();) {
    std::size_t space = valid.find(' ', pos);
    if (space == std::string_view::npos) space = valid.size();
    if (space > pos) pieces.push_back(valid.substr(pos, space - pos));
    pos = space + 1;
  }

  std::vector<std::string> output;
  output.reserve(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    if (!is_filler(piece)) {
      output.emplace_back(piece);
      continue;
    }
    const bool has_next = i + 1 < pieces.size();

    // "I, um, think" -> "I think": the comma before the filler goes when a lower-case word follows.
    if (piece.back() == ',' && has_next && starts_with_lowercase_letter(pieces[i + 1]) && !output.empty() &&
        output.back().ends_with(',')) {
      output.back().pop_back();
    }

    // A filler that starts a sentence hands its capital to the next word, which is taken as it is.
    const bool starts_sentence = output.empty() || detail::ends_with_any(output.back(), ".!?");
    if (starts_sentence && has_next) {
      output.push_back(capitalize_first(pieces[i + 1]));
      ++i;
    }
  }

  std::string out;
  out.reserve(valid.size());
  for (const std::string& word : output) {
    if (!out.empty()) out.push_back(' ');
    out += word;
  }
  return out;
}

namespace {

struct Contraction {
  std::string_view spoken;
  std::string_view written;
};

constexpr std::array<Contraction, 8> contractions{{
    {"gonna", "going to"},
    {"wanna", "want to"},
    {"gotta", "got to"},
    {"kinda", "kind of"},
    {"sorta", "sort of"},
    {"lemme", "let me"},
    {"gimme", "give me"},
    {"dunno", "don't know"},
}};

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// ASCII punctuation (33-47, 58-64, 91-96, 123-126) other than the apostrophe.
bool is_split_punctuation(char c) {
  const bool punct =
      (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
  return punct && c != '\'';
}

void append_word(std::string& out, std::string_view word) {
  std::size_t core_end = word.size();
  while (core_end > 0 && is_split_punctuation(word[core_end - 1])) --core_end;
  const std::string_view core = word.substr(0, core_end);

  const Contraction* found = nullptr;
  if (core.size() == 5) {
    for (const Contraction& c : contractions) {
      if (text::equals_ascii_case_insensitive(core, c.spoken)) found = &c;
    }
  }
  if (found == nullptr) {
    out += word;
    return;
  }

  bool has_lower = false;
  for (const char c : core) has_lower = has_lower || detail::is_ascii_lower(c);
  const std::size_t start = out.size();
  out += found->written;
  if (core.size() >= 2 && !has_lower) {
    for (std::size_t i = start; i < out.size(); ++i) out[i] = detail::ascii_upper_char(out[i]);
  } else if (detail::is_ascii_upper(word[0])) {
    out[start] = detail::ascii_upper_char(out[start]);
  }
  out += word.substr(core_end);
}

}  // namespace

std::string expand_informal_contractions(std::string_view input) {
  std::string storage;
  const std::string_view valid = detail::valid_utf8(input, storage);
  std::string out;
  out.reserve(valid.size() + 16);
  for (std::size_t pos = 0; pos < valid.size();) {
    const std::size_t start = pos;
    if (is_ascii_space(valid[pos])) {
      while (pos < valid.size() && is_ascii_space(valid[pos])) ++pos;
      out.append(valid.substr(start, pos - start));
      continue;
    }
    while (pos < valid.size() && !is_ascii_space(valid[pos])) ++pos;
    append_word(out, valid.substr(start, pos - start));
  }
  return out;
}

}  // namespace quillo::formatting

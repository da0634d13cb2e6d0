// Informal spoken contractions ("gonna", "wanna", ...) written out.
#include <array>
#include <string>

#include "formatting/formatting.hpp"
#include "formatting/pass_utils.hpp"
#include "text/text.hpp"

namespace quillo::formatting {
namespace {

struct Contraction {
  std::string_view spoken;
  std::string_view written;
};

// Every spoken form has five letters, and append_word skips words of any other length. An entry of
// another length needs that check changed as well.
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
  // Bytes of multi-byte characters lie outside these ranges whether char is signed or not, so a
  // character is never cut in half.
  const bool punct =
      (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
  return punct && c != '\'';
}

// Looks up the word without its trailing punctuation, then puts that punctuation back: "Gonna,"
// becomes "Going to,". Leading punctuation stays part of the core, so "(gonna" is left as it is.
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
  // `out` already holds the earlier text, so the case changes below must start at this offset.
  const std::size_t start = out.size();
  out += found->written;
  // A word without lower-case letters is taken as shouted: "GONNA" gives "GOING TO", whereas
  // "Gonna" gets one capital on the first word.
  if (core.size() >= 2 && !has_lower) {
    for (std::size_t i = start; i < out.size(); ++i) out[i] = detail::ascii_upper_char(out[i]);
  } else if (detail::is_ascii_upper(word[0])) {
    out[start] = detail::ascii_upper_char(out[start]);
  }
  out += word.substr(core_end);
}

}  // namespace

// White space is copied byte for byte, so line breaks and repeated spaces survive; just the words
// between go through append_word.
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

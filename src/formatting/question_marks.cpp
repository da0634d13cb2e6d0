// Question marks for sentences that open like an English question.
#include <array>
#include <string>
#include <vector>

#include "formatting/detail.hpp"
#include "formatting/formatting.hpp"
#include "formatting/pass_utils.hpp"
#include "text/text.hpp"

namespace quillo::formatting {
namespace {

// One of these as the first word is enough; the second word is not looked at.
constexpr std::array<std::string_view, 5> question_words{"what", "who", "whom", "whose", "why"};
constexpr std::array<std::string_view, 3> question_adverbs{"when", "where", "how"};
// The sizes of these arrays are written out and must grow with the entries. A size that is too
// large compiles, but fills the rest with empty views, which would match the empty key of a word
// made only of punctuation.
constexpr std::array<std::string_view, 22> adverb_followers{
    "is",     "are",   "was",  "were", "do",  "does", "did",  "can",   "could", "will", "would",
    "should", "shall", "have", "has",  "had", "many", "much", "often", "long",  "far",  "about"};
// Contractions need their apostrophe here, because the first word's key keeps it.
constexpr std::array<std::string_view, 35> auxiliaries{
    "is",       "isn't", "are",    "aren't",  "am",       "was",    "wasn't", "were",      "weren't",
    "do",       "don't", "does",   "doesn't", "did",      "didn't", "can",    "can't",     "could",
    "couldn't", "will",  "won't",  "would",   "wouldn't", "shall",  "should", "shouldn't", "have",
    "haven't",  "has",   "hasn't", "had",     "hadn't",   "may",    "might",  "must"};
// Separates questions from commands: "Do you agree" has "you" in second place, while "Do nothing"
// does not match. The second word's key has no apostrophes, so entries here must not contain one.
constexpr std::array<std::string_view, 33> subject_words{
    "i",     "you",   "he",    "she",    "it",       "we",       "they",    "my",       "your",
    "his",   "her",   "its",   "our",    "their",    "the",      "a",       "an",       "this",
    "that",  "these", "those", "anyone", "someone",  "everyone", "anybody", "somebody", "everybody",
    "there", "ever",  "not",   "really", "actually", "already"};

template <std::size_t N>
bool in_table(const std::array<std::string_view, N>& table, std::string_view word) {
  for (const std::string_view w : table) {
    if (w == word) return true;
  }
  return false;
}

// The word lower-cased with the full mapping, keeping only alphanumeric characters (and the
// ASCII apostrophe when asked).
std::string key_of(std::string_view word, bool keep_apostrophe) {
  std::string out;
  if (detail::is_ascii(word)) {
    for (const char c : word) {
      if (detail::is_ascii_alnum(c) || (keep_apostrophe && c == '\''))
        out.push_back(detail::ascii_lower_char(c));
    }
    return out;
  }
  const std::string lowered = text::to_lower(word);
  // Offsets refer to the lowered string, not to the word, because lower-casing can change the byte
  // length of a character.
  text::for_each_scalar(lowered, [&](char32_t c, std::size_t offset, std::size_t length) {
    if (text::is_alphanumeric(c) || (keep_apostrophe && c == U'\'')) out.append(lowered, offset, length);
  });
  return out;
}

// "How many are left" passes through "how" and "many"; "How nice" fails on its second word. An
// adverb or auxiliary standing alone is not taken as a question.
bool is_question(std::string_view piece) {
  detail::WordCursor words(piece);
  const auto first = words.next();
  if (!first) return false;
  const std::string lead = key_of(*first, true);
  if (in_table(question_words, lead)) return true;
  const bool adverb = in_table(question_adverbs, lead);
  const bool auxiliary = !adverb && in_table(auxiliaries, lead);
  if (!adverb && !auxiliary) return false;
  const auto second = words.next();
  if (!second) return false;
  const std::string next = key_of(*second, false);
  return adverb ? in_table(adverb_followers, next) : in_table(subject_words, next);
}

// The rule of add_question_marks for one line.
std::string add_question_mark_line(std::string_view input) {
  std::string storage;
  const std::string_view line = detail::valid_utf8(input, storage);
  const std::string_view trimmed = text::trim(line);
  // A blank line is returned with its whitespace, whereas other lines lose theirs at both ends.
  if (trimmed.empty()) return std::string(line);

  // A "?" between two digits is a decimal point the speech service misread ("2?5" -> "2.5").
  std::string copy(trimmed);
  // The bounds keep both neighbours inside the text. Tests read the unchanged text while writes go
  // to the copy.
  for (std::size_t i = 1; i + 1 < trimmed.size(); ++i) {
    if (trimmed[i] == '?' && detail::is_ascii_digit(trimmed[i - 1]) &&
        detail::is_ascii_digit(trimmed[i + 1])) {
      copy[i] = '.';
    }
  }

  std::string out;
  out.reserve(copy.size() + 4);
  const std::string_view view = copy;
  for (std::size_t start = 0; start < view.size();) {
    std::size_t end = view.find_first_of(".!?", start);
    // Has to be worked out before end is moved past the mark, as the next line replaces npos.
    const bool last = end == std::string_view::npos || end + 1 == view.size();
    end = end == std::string_view::npos ? view.size() : end + 1;
    // A piece keeps its closing mark and is never empty, so back() below is valid. "Is it up.
    // Yes." splits into "Is it up." and " Yes.", the space going to the later piece.
    const std::string_view piece = view.substr(start, end - start);
    start = end;

    if (!is_question(piece)) {
      out += piece;
    } else if (piece.back() == '.') {
      out += piece.substr(0, piece.size() - 1);
      out.push_back('?');
    } else if (piece.back() == '?') {
      out += piece;
    } else {
      out += piece;
      // This branch is reached with "!" or with no mark at all. At the end of the line "Are you
      // sure" gains a "?" and "Are you sure!" becomes "Are you sure!?"; an exclamation earlier in
      // the line is left alone.
      if (last) out.push_back('?');
    }
  }
  return out;
}

}  // namespace

// Lines are judged separately, so a sentence broken over two lines is seen as two. Empty lines
// pass through and the number of line feeds stays the same.
std::string add_question_marks(std::string_view input) {
  std::string storage;
  const std::string_view text = detail::valid_utf8(input, storage);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t start = 0;;) {
    const std::size_t feed = text.find('\n', start);
    const std::size_t end = feed == std::string_view::npos ? text.size() : feed;
    out += add_question_mark_line(text.substr(start, end - start));
    // Leaving only after the piece has been handled lets the text behind the last line feed, or a
    // text without any, be processed too.
    if (feed == std::string_view::npos) break;
    out.push_back('\n');
    start = feed + 1;
  }
  return out;
}

}  // namespace quillo::formatting

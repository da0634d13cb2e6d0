// The complexity score that decides whether the local layout is enough for the finished text.
#include <algorithm>
#include <array>
#include <string>

#include "formatting/detail.hpp"
#include "formatting/formatting.hpp"
#include "formatting/pass_utils.hpp"
#include "text/text.hpp"

namespace quillo::formatting {
namespace {

// Matched against lower-cased text as prefixes with no check of what follows, so "seconds" counts
// as "second".
constexpr std::array<std::string_view, 10> ordinal_words{"first", "second",  "third",  "fourth", "fifth",
                                                         "sixth", "seventh", "eighth", "ninth",  "tenth"};
// The comma belongs to the entry: "then we left" is no hit, while "then, we left" is.
constexpr std::array<std::string_view, 6> sequence_words{"next,",         "then,",   "finally,",
                                                         "additionally,", "lastly,", "moreover,"};
// Searched as plain substrings of the lower-cased text. Overlapping entries add no extra weight,
// because a single hit settles the rule.
constexpr std::array<std::string_view, 18> intent_phrases{
    "bullet points", "bullet point", "pros and cons", "my list",       "the list",        "a list",
    "list of",       "my steps",     "the steps",     "list of steps", "my requirements", "the requirements",
    "to do list",    "todo list",    "checklist",     "here are the",  "here is the",     "here's my"};

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Contains `prefix` immediately followed by `word`, without building the joined string.
bool contains_after(std::string_view haystack, std::string_view prefix, std::string_view word) {
  // The search resumes one byte after a failed hit, so a later or overlapping occurrence of the
  // prefix is still tried.
  for (std::size_t at = haystack.find(prefix); at != std::string_view::npos;
       at = haystack.find(prefix, at + 1)) {
    if (haystack.substr(at + prefix.size()).starts_with(word)) return true;
  }
  return false;
}

// Some line, trimmed, is at least 3 bytes, starts with a digit and contains ". ".
bool has_resolved_digit_line(std::string_view text) {
  // A text without a line feed is rejected even when it reads "1. eggs"; a numbered item counts as
  // laid out once the text has several lines.
  if (!contains(text, "\n")) return false;
  if (std::none_of(text.begin(), text.end(), detail::is_ascii_digit)) return false;
  detail::LineCursor lines(text);
  while (const auto line = lines.next()) {
    const std::string_view trimmed = text::trim(*line);
    // The ". " may stand anywhere in the line, not just after the number. A bare "1. " fails,
    // since trimming leaves the two bytes "1.".
    if (trimmed.size() >= 3 && detail::is_ascii_digit(trimmed[0]) && contains(trimmed, ". ")) return true;
  }
  return false;
}

}  // namespace

// The rules are independent and their weights simply add up. "First, call home. Second, pay rent."
// finds "first" at the start and "second" after ". ", so with no turns it scores 4 for
// "prose_ordinals".
ComplexityScore score_complexity(std::string_view input, std::span<const stt::TurnMeta> turns) {
  std::string storage;
  const std::string_view text = detail::valid_utf8(input, storage);
  const std::string lowered = detail::lower_full(text);
  const std::string_view copy = lowered;

  ComplexityScore result;
  // Tag and weight go in together, which keeps the score equal to the sum of the listed reasons.
  const auto add = [&result](std::string_view tag, std::int32_t weight) {
    result.reasons.emplace_back(tag);
    result.score += weight;
  };

  if (has_resolved_digit_line(text)) add("digit_list_already_resolved", -5);

  int ordinals = 0;
  // Counts distinct words, so "first" used twice is one ordinal. The start of the text needs its
  // own test because no separator precedes it.
  for (const std::string_view w : ordinal_words) {
    if (copy.starts_with(w) || contains_after(copy, ". ", w) || contains_after(copy, ", ", w) ||
        contains_after(copy, "\n", w)) {
      ++ordinals;
    }
  }
  if (ordinals >= 2) add("prose_ordinals", 4);

  int sequences = 0;
  for (const std::string_view w : sequence_words) sequences += contains(copy, w) ? 1 : 0;
  if (sequences >= 2) add("sequence_words", 2);

  if (std::any_of(intent_phrases.begin(), intent_phrases.end(), [&](auto p) { return contains(copy, p); })) {
    add("intent_phrases", 3);
  }

  // Looks at the first colon and measures bytes of the original text, as lower-casing can change
  // the length. In "Buy: eggs, milk, bread" 18 bytes with two commas follow, which adds 2.
  if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
    const std::string_view after = text.substr(colon + 1);
    if (after.size() <= 199 && std::count(after.begin(), after.end(), ',') >= 2)
      add("colon_plus_fragments", 2);
  }

  // The minimum of four turns also keeps the division below from dividing by zero.
  if (turns.size() >= 4) {
    std::uint64_t words = 0;
    for (const stt::TurnMeta& t : turns) words += t.word_count;
    // Integer division rounds down: 63 words over 4 turns give 15 and count, 64 give 16 and do
    // not.
    if (words / turns.size() <= 15) add("multi_short_turns", 2);
  }
  // One gap of at least 501 ms is enough; a turn without a measured gap never triggers the rule.
  if (turns.size() >= 2 && std::any_of(turns.begin(), turns.end(), [](const stt::TurnMeta& t) {
        return t.max_word_gap_ms.has_value() && *t.max_word_gap_ms > 500;
      })) {
    add("long_pauses", 1);
  }

  // These are substring tests too, so "conversion" counts as "version". Several hits in one rule
  // still subtract 3 once.
  if (contains(copy, "version") || contains(copy, "v1.") || contains(copy, "v2.")) add("neg_version", -3);
  if (contains(copy, "section") || contains(copy, "article") || contains(copy, "chapter")) {
    add("neg_outline_prose", -3);
  }
  // The weights bound the score between -11 and 14, so callers must expect negative values.
  return result;
}

}  // namespace quillo::formatting

// Style presets: how the final full stop and the letter case of a dictation are treated.
#include "formatting/detail.hpp"
#include "formatting/formatting.hpp"
#include "formatting/pass_utils.hpp"
#include "formatting/word_tables.hpp"
#include "text/text.hpp"

namespace quillo::formatting {
namespace {

constexpr std::string_view abbreviations[] = {
    "Dr.", "Mr.",  "Mrs.",    "Ms.",   "Jr.",   "Sr.",   "St.",  "Ave.", "Blvd.", "Inc.", "Ltd.", "Corp.",
    "vs.", "etc.", "approx.", "dept.", "govt.", "Prof.", "Gen.", "Sgt.", "Capt.", "Lt.",  "Col.", "Maj.",
};

// The word is compared whole, with its full stop, because the table entries include theirs: "dr."
// matches, "dr" does not.
bool is_abbreviation(std::string_view word) {
  for (std::string_view abbreviation : ABBREVIATIONS) {
    if (abbreviation.size() == word.size() && text::equals_ascii_case_insensitive(abbreviation, word))
      return true;
  }
  return false;
}

}  // namespace

// constinit requires initialisation at compile time, so code that runs during static
// initialisation cannot see the list before it is ready.
constinit const WordList ABBREVIATIONS{abbreviations};

// The comparison is exact, so "Casual", an empty string or an unknown name all give formal, the
// preset that keeps case and final full stop.
StylePreset style_preset_kind(std::string_view preset) {
  if (preset == "casual") return StylePreset::casual;
  if (preset == "minimal") return StylePreset::minimal;
  return StylePreset::formal;
}

std::string apply_style_preset(std::string_view text, StylePreset preset) {
  std::string storage;
  text = detail::valid_utf8(text, storage);
  switch (preset) {
    case StylePreset::casual:
      return detail::strip_trailing_period(text);
    case StylePreset::minimal:
      // Lower-casing before the stop is judged does no harm, since abbreviations are matched
      // without regard to case: "Dr." becomes "dr." and still keeps its stop.
      return detail::strip_trailing_period(text::to_lower(text));
    case StylePreset::formal:
      break;
  }
  return std::string(text);
}

// Drops one final full stop unless it belongs to an ellipsis, an abbreviation or a dotted word.
// Trailing white space goes in every case, even when the stop stays or there was none.
std::string detail::strip_trailing_period(std::string_view text) {
  std::string storage;
  text = detail::valid_utf8(text, storage);
  const std::string_view trimmed = text::trim_end(text);
  if (trimmed.empty() || trimmed.back() != '.') return std::string(trimmed);
  if (trimmed.ends_with("...")) return std::string(trimmed);
  const std::size_t space = trimmed.rfind(' ');
  const std::string_view last_word = space == std::string_view::npos ? trimmed : trimmed.substr(space + 1);
  if (is_abbreviation(last_word)) return std::string(trimmed);
  if (trimmed == ".") return {};
  // A full stop among the four bytes before the last one marks a dotted word (e.g., U.S., v2.0.).
  const std::size_t stop = trimmed.size() - 1;
  // The lower bound keeps short texts from wrapping below zero. "U.S." has stop = 3 and from = 0,
  // so "U.S" is searched, a full stop is found and the text is kept. "It works." has stop = 8 and
  // from = 4, so "orks" is searched and the result is "It works".
  const std::size_t from = stop >= 4 ? stop - 4 : 0;
  if (trimmed.substr(from, stop - from).find('.') != std::string_view::npos) return std::string(trimmed);
  return std::string(trimmed.substr(0, stop));
}

}  // namespace quillo::formatting

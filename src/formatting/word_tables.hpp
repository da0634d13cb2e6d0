#pragma once
// The fixed word tables of the ambiguity, homophone, domain and style rules. Words are lower
// case (the abbreviations keep their written case) and are compared byte for byte. Internal to
// the formatting module; its tests include this header to check the tables.
#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace quillo::formatting {

using WordList = std::span<const std::string_view>;

// Words that sound alike, two or three per group.
struct HomophoneGroup {
  std::array<std::string_view, 3> words{};
  std::size_t size = 0;
  constexpr WordList members() const { return {words.data(), size}; }
};

struct NumberWordDigit {
  std::string_view word;
  std::string_view digit;
};

// Ambiguity candidates.
extern const std::span<const HomophoneGroup> HOMOPHONE_GROUPS;
extern const WordList KNOWN_HOMOPHONES;  // always examined, whatever their confidence
extern const WordList NUMBERED_NOUNS;    // after these a number word is a number
extern const WordList NUMBER_UNITS;      // before these a number word is a number
extern const WordList QUANTITY_WORDS;    // after these a number word is a number
extern const std::span<const NumberWordDigit> NUMBER_WORD_DIGITS;
extern const WordList INFLECTION_SUFFIXES;  // tried in this order

// Contexts of the homophone rules.
extern const WordList DEGREE;
extern const WordList ITS_NEXT;
extern const WordList YOURE_NEXT;
extern const WordList THEYRE_NEXT;
extern const WordList THERE_PREV;
extern const WordList WERE_NEXT;
extern const WordList WERE_PREV;
extern const WordList WHOS_NEXT;
extern const WordList COMPARATIVES;
extern const WordList THEN_PREV;
extern const WordList KNOW_PREV;
extern const WordList KNOW_NEXT;
extern const WordList NO_NEXT;
extern const WordList WRITE_NEXT;
extern const WordList RIGHT_NEXT;

// Top-level domains that the domain rule recognises.
extern const WordList KNOWN_TLDS;
// Abbreviations whose full stop a casual text keeps, each with its full stop.
extern const WordList ABBREVIATIONS;

constexpr bool contains(WordList list, std::string_view word) {
  for (std::string_view w : list) {
    if (w == word) return true;
  }
  return false;
}

}  // namespace quillo::formatting

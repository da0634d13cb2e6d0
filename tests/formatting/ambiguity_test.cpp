/*
 * Table-driven checks of how doubtful words in dictated text are found and which replacements are
 * proposed for them. The main test passes text, per-word confidences and vocabulary terms to
 * collect_ambiguity_candidates and compares the report entry by entry, in order. The smaller tests
 * pin what lies beneath it: the homophone lookup, the stripping of trailing punctuation, and the
 * sizes and uniqueness of the word tables. The helpers build the recognised words from the same
 * text, so a row departs from a one-to-one match only where it lists its words by hand.
 */
#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "formatting/detail.hpp"
#include "formatting/formatting.hpp"
#include "formatting/word_tables.hpp"

namespace quillo::formatting {
namespace {

// One speech word per token of `text`, all at `confidence`.
std::vector<SpeechWord> heard(std::string_view text, double confidence) {
  std::vector<SpeechWord> words;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    // Two spaces in a row give end == start; skipping that empty piece keeps the word count equal
    // to the number of real tokens.
    if (end > start) words.push_back(SpeechWord{std::string(text.substr(start, end - start)), confidence});
    // After the last token end is text.size(), so start becomes one past it and the loop stops.
    start = end + 1;
  }
  return words;
}

// Lowers or raises one word and leaves the rest alone: "wait five minutes" with 0.95, index 1 and
// 0.5 gives 0.95, 0.5, 0.95. The index counts from zero, and at() throws if it is out of range.
std::vector<SpeechWord> heard_with(std::string_view text, double confidence, std::size_t index,
                                   double other) {
  std::vector<SpeechWord> words = heard(text, confidence);
  words.at(index).confidence = other;
  return words;
}

// One expected report entry. The position is the zero-based token index in the text, original is
// the token as written with its punctuation, and the order of candidates matters because the
// vectors are compared whole.
struct Expected {
  std::size_t position;
  std::string original;
  std::vector<std::string> candidates;
  double confidence;
};

// The words are held apart from the text so that a row can make their counts disagree, as with
// three tokens in "their house their" against two recognised words.
struct AmbiguityRow {
  const char* name;
  const char* text;
  std::vector<SpeechWord> words;
  std::vector<std::string> terms;
  std::vector<Expected> expected;
};

// Used only as input in the table: NaN never equals itself, so an expected confidence of NaN would
// fail the comparison below.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Neighbouring rows differ in one condition to show what decides the outcome. In "go to step two"
// the "two" after "step" gains the digit "2" while "to" gets homophones only; "five" before
// "minutes" yields "5" at 0.95 but nothing at 0.5.
TEST(CollectAmbiguityCandidates, ProposesHomophonesDigitsAndNearTerms) {
  const AmbiguityRow rows[] = {
      {"known homophones are examined even when confident",
       "I went there yesterday",
       heard("I went there yesterday", 0.99),
       {},
       {{2, "there", {"their", "they're"}, 0.99}}},
      {"number words: no context, then after a numbered noun",
       "go to step two",
       heard("go to step two", 0.99),
       {},
       {{1, "to", {"too", "two"}, 0.99}, {3, "two", {"to", "too", "2"}, 0.99}}},
      {"confident number before a unit",
       "wait five minutes",
       heard("wait five minutes", 0.95),
       {},
       {{1, "five", {"5"}, 0.95}}},
      {"low-confidence number without a homophone entry",
       "wait five minutes",
       heard_with("wait five minutes", 0.95, 1, 0.5),
       {},
       {}},
      {"confident number after a quantity word, before a unit",
       "about six gb",
       heard("about six gb", 0.9),
       {},
       {{1, "six", {"6"}, 0.9}}},
      {"low-confidence six yields nothing", "about six gb", heard_with("about six gb", 0.9, 1, 0.2), {}, {}},
      {"confident path admits up",
       "up three steps",
       heard("up three steps", 0.9),
       {},
       {{1, "three", {"3"}, 0.9}}},
      {"confident path admits than and limit",
       "more than three limit three",
       heard("more than three limit three", 0.9),
       {},
       {{1, "than", {"then"}, 0.9}, {2, "three", {"3"}, 0.9}, {4, "three", {"3"}, 0.9}}},
      {"confident path leaves percent out", "five percent", heard("five percent", 0.9), {}, {}},
      {"homophone path keeps percent",
       "two percent",
       heard("two percent", 0.9),
       {},
       {{0, "two", {"to", "too", "2"}, 0.9}}},
      {"digit appended to homophones",
       "for days",
       heard("for days", 0.9),
       {},
       {{0, "for", {"four", "fore", "4"}, 0.9}}},
      {"original keeps its punctuation",
       "there, she said",
       heard("there, she said", 0.9),
       {},
       {{0, "there,", {"their", "they're"}, 0.9}}},
      {"known homophone found through its stem",
       "knights",
       heard("knights", 0.99),
       {},
       {{0, "knights", {"nights"}, 0.99}}},
      {"low-confidence inflected word", "pieces", heard("pieces", 0.5), {}, {{0, "pieces", {"peaces"}, 0.5}}},
      {"multi-word alternatives are never proposed", "already", heard("already", 0.5), {}, {}},
      {"count mismatch: lowest confidence of equal words",
       "their house their",
       {{"Their", 0.7}, {"their", 0.9}},
       {},
       {{0, "their", {"there", "they're"}, 0.7}, {2, "their", {"there", "they're"}, 0.7}}},
      {"count mismatch: no such word means 1.0",
       "their car",
       {{"x", 0.2}},
       {},
       {{0, "their", {"there", "they're"}, 1.0}}},
      {"count mismatch: not-a-number gives way",
       "their car",
       {{"their", nan}, {"their", 0.8}, {"x", 0.1}},
       {},
       {{0, "their", {"there", "they're"}, 0.8}}},
      {"low-confidence word near a vocabulary term",
       "cubernetes",
       heard("cubernetes", 0.6),
       {"Kubernetes"},
       {{0, "cubernetes", {"Kubernetes"}, 0.6}}},
      {"a term equal to the word is not proposed",
       "cubernetes",
       heard("cubernetes", 0.6),
       {"Cubernetes"},
       {}},
      {"homophones then near terms at one position",
       "there",
       heard("there", 0.5),
       {"Thera"},
       {{0, "there", {"their", "they're"}, 0.5}, {0, "there", {"Thera"}, 0.5}}},
      {"empty text", "", {}, {"Kubernetes"}, {}},
  };
  for (const AmbiguityRow& row : rows) {
    const AmbiguityReport report = collect_ambiguity_candidates(row.text, row.words, row.terms);
    // Stops the whole test at the first wrong count, since the loop below indexes both lists by
    // the expected size.
    ASSERT_EQ(report.candidates.size(), row.expected.size()) << row.name;
    // The score counts entries, not words: "there" with the term "Thera" has two entries at
    // position 0 and scores 2.
    EXPECT_EQ(report.score, static_cast<std::int32_t>(row.expected.size())) << row.name;
    for (std::size_t i = 0; i < row.expected.size(); ++i) {
      const CorrectionCandidate& got = report.candidates[i];
      const Expected& want = row.expected[i];
      EXPECT_EQ(got.position, want.position) << row.name;
      EXPECT_EQ(got.original, want.original) << row.name;
      EXPECT_EQ(got.candidates, want.candidates) << row.name;
      EXPECT_DOUBLE_EQ(got.confidence, want.confidence) << row.name;
    }
  }
}

// A less-than test against a threshold is false for NaN, so this pins that such a word is still
// examined: it gets "peaces", just as "pieces" does at 0.5 in the table above. The NaN also
// reaches the report unchanged, which only isnan can confirm.
TEST(CollectAmbiguityCandidates, TreatsANotANumberConfidenceAsLow) {
  const AmbiguityReport report = collect_ambiguity_candidates("pieces", heard("pieces", nan), {});
  ASSERT_EQ(report.candidates.size(), 1u);
  EXPECT_EQ(report.candidates[0].candidates, std::vector<std::string>{"peaces"});
  EXPECT_TRUE(std::isnan(report.candidates[0].confidence));
}

// The lookup ignores case and returns a pointer that is null when the word has no entry. It may
// return phrases such as "all ready", which the collector does not propose.
TEST(HomophoneAlternatives, LastGroupOfAWordWins) {
  struct Row {
    const char* word;
    std::vector<std::string> alternatives;
  };
  const Row rows[] = {
      {"read", {"red"}}, {"sew", {"sow"}},       {"our", {"are"}},           {"need", {"kneed"}},
      {"READ", {"red"}}, {"to", {"too", "two"}}, {"already", {"all ready"}},
  };
  for (const Row& row : rows) {
    const auto* alternatives = detail::homophone_alternatives(row.word);
    ASSERT_NE(alternatives, nullptr) << row.word;
    EXPECT_EQ(*alternatives, row.alternatives) << row.word;
  }
  // The lookup does no stemming of its own; the collector still reaches "nights" for this word
  // through its stem.
  EXPECT_EQ(detail::homophone_alternatives("knights"), nullptr);
}

// Only the end is trimmed, so an opening bracket stays, and a token made of nothing but ASCII
// punctuation becomes empty.
TEST(StripTrailingAsciiPunctuation, LeavesCurlyQuotesAndDashes) {
  EXPECT_EQ(detail::strip_trailing_ascii_punctuation("there,.!"), "there");
  EXPECT_EQ(detail::strip_trailing_ascii_punctuation("(there)"), "(there");
  EXPECT_EQ(detail::strip_trailing_ascii_punctuation("there\u201D"), "there\u201D");
  EXPECT_EQ(detail::strip_trailing_ascii_punctuation("there\u2014"), "there\u2014");
  EXPECT_EQ(detail::strip_trailing_ascii_punctuation("..."), "");
}

// Adding or removing a table entry means changing the matching number here.
TEST(WordTables, HaveTheirFixedSizesWithoutRepeats) {
  struct Row {
    const char* name;
    WordList list;
    std::size_t size;
  };
  const Row rows[] = {
      {"KNOWN_HOMOPHONES", KNOWN_HOMOPHONES, 74},
      {"NUMBERED_NOUNS", NUMBERED_NOUNS, 30},
      {"NUMBER_UNITS", NUMBER_UNITS, 45},
      {"QUANTITY_WORDS", QUANTITY_WORDS, 18},
      {"INFLECTION_SUFFIXES", INFLECTION_SUFFIXES, 8},
      {"DEGREE", DEGREE, 19},
      {"ITS_NEXT", ITS_NEXT, 31},
      {"YOURE_NEXT", YOURE_NEXT, 21},
      {"THEYRE_NEXT", THEYRE_NEXT, 21},
      {"THERE_PREV", THERE_PREV, 11},
      {"WERE_NEXT", WERE_NEXT, 23},
      {"WERE_PREV", WERE_PREV, 11},
      {"WHOS_NEXT", WHOS_NEXT, 18},
      {"COMPARATIVES", COMPARATIVES, 23},
      {"THEN_PREV", THEN_PREV, 12},
      {"KNOW_PREV", KNOW_PREV, 18},
      {"KNOW_NEXT", KNOW_NEXT, 11},
      {"NO_NEXT", NO_NEXT, 17},
      {"WRITE_NEXT", WRITE_NEXT, 21},
      {"RIGHT_NEXT", RIGHT_NEXT, 6},
      {"KNOWN_TLDS", KNOWN_TLDS, 20},
      {"ABBREVIATIONS", ABBREVIATIONS, 24},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.list.size(), row.size) << row.name;
    // The set drops equal strings, so a repeated entry makes it smaller than the list. The
    // comparison is exact, and entries differing only in case count as distinct.
    EXPECT_EQ(std::unordered_set<std::string_view>(row.list.begin(), row.list.end()).size(), row.list.size())
        << row.name;
  }
  EXPECT_EQ(NUMBER_WORD_DIGITS.size(), 16u);

  std::size_t pairs = 0;
  std::size_t triples = 0;
  for (const HomophoneGroup& group : HOMOPHONE_GROUPS) {
    (group.size == 2 ? pairs : triples) += 1;
    // The tally above puts every size other than 2 under triples, so this check is what catches a
    // group of any other size.
    EXPECT_TRUE(group.size == 2 || group.size == 3);
  }
  // The three totals must agree: 204 pairs and 22 triples make 226 groups.
  EXPECT_EQ(HOMOPHONE_GROUPS.size(), 226u);
  EXPECT_EQ(pairs, 204u);
  EXPECT_EQ(triples, 22u);
}

}  // namespace
}  // namespace quillo::formatting

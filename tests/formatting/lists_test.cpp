#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "formatting/formatting.hpp"

namespace quillo::formatting {
namespace {

struct Row {
  const char* in;
  const char* out;
};

TEST(FormatList, DocumentedExamples) {
  const Row rows[] = {
      {"Shopping list: 1. eggs, 2. milk, 3. bread", "Shopping list:\n1. eggs,\n2. milk,\n3. bread"},
      {"1. Eggs. 2. Milk. 3. Bread.", "1. Eggs.\n2. Milk.\n3. Bread."},  // the first is already at the start
      {"Steps: 1, mix. 2, bake.", "Steps:\n1, mix.\n2, bake."},
      {"Plan: 1. a. 2. b. 1. c. 2. d.", "Plan:\n1. a.\n2. b.\n1. c.\n2. d."},  // two groups
      {"Notes. 1. x. 2. y. 4. z.", "Notes.\n1. x.\n2. y. 4. z."},              // 4 breaks the sequence
      {"Buy 1. eggs 2. milk", "Buy 1. eggs 2. milk"},  // a number after a plain word is no candidate
      {"Items: 1. a, 3. b", "Items: 1. a, 3. b"},      // no two consecutive numbers
      {"It costs $1, or $2, maybe", "It costs $1, or $2, maybe"},
      {"Version 1.2 and 2. thing", "Version 1.2 and 2. thing"},
  };
  for (const Row& row : rows) EXPECT_EQ(format_list(row.in), row.out) << row.in;
}

TEST(FormatList, CandidateRules) {
  const Row rows[] = {
      {"List:\n1. a. 2. b", "List:\n1. a.\n2. b"},             // already at a line start: no break added
      {"  1. a,   2. b", "  1. a,\n2. b"},                     // only spaces before the first number
      {"Go: 01. a, 02. b", "Go:\n01. a,\n02. b"},              // leading zeros allowed
      {"Go: 1. a, 2. b, 100. c", "Go:\n1. a,\n2. b, 100. c"},  // 100 is out of range
      {"Go: 1. a, 2.", "Go:\n1. a,\n2."},                      // a number may end the text
      {"Go: 1. a, 2.b", "Go: 1. a, 2.b"},                      // no space after the "."
      {"Go: 1. a, $2. b", "Go: 1. a, $2. b"},                  // "$" before the digits: no candidate
      {"Go: 99999999999999999999. a, 1. b", "Go: 99999999999999999999. a, 1. b"},  // huge runs are safe
  };
  for (const Row& row : rows) EXPECT_EQ(format_list(row.in), row.out) << row.in;
}

stt::TurnMeta turn(std::uint32_t words, std::optional<std::uint64_t> gap = std::nullopt) {
  stt::TurnMeta t;
  t.word_count = words;
  t.max_word_gap_ms = gap;
  return t;
}

using Reasons = std::vector<std::string>;

TEST(ScoreComplexity, EmptyAndNegativeRules) {
  EXPECT_EQ(score_complexity("", {}), (ComplexityScore{{}, 0}));
  EXPECT_EQ(score_complexity("version section", {}),
            (ComplexityScore{{"neg_version", "neg_outline_prose"}, -6}));
  EXPECT_EQ(score_complexity("See V2. of the ARTICLE", {}),
            (ComplexityScore{{"neg_version", "neg_outline_prose"}, -6}));
}

TEST(ScoreComplexity, TurnRules) {
  const std::vector<stt::TurnMeta> three(3, turn(2));
  const std::vector<stt::TurnMeta> four(4, turn(2));
  EXPECT_EQ(score_complexity("hello", three).reasons, Reasons{});
  EXPECT_EQ(score_complexity("hello", four), (ComplexityScore{{"multi_short_turns"}, 2}));
  const std::vector<stt::TurnMeta> long_turns{turn(16), turn(16), turn(16), turn(15)};  // mean 15.75 -> 15
  EXPECT_EQ(score_complexity("hello", long_turns).reasons, Reasons{"multi_short_turns"});
  const std::vector<stt::TurnMeta> longer{turn(16), turn(16), turn(16), turn(16)};
  EXPECT_EQ(score_complexity("hello", longer).reasons, Reasons{});

  const std::vector<stt::TurnMeta> one_gap{turn(5, 900)};
  const std::vector<stt::TurnMeta> two_gap{turn(5, 900), turn(5)};
  const std::vector<stt::TurnMeta> short_gaps{turn(5, 500), turn(5, 500)};
  EXPECT_EQ(score_complexity("hello", one_gap).reasons, Reasons{});
  EXPECT_EQ(score_complexity("hello", two_gap), (ComplexityScore{{"long_pauses"}, 1}));
  EXPECT_EQ(score_complexity("hello", short_gaps).reasons, Reasons{});
}

TEST(ScoreComplexity, TextRules) {
  const struct {
    const char* text;
    Reasons reasons;
    int score;
  } rows[] = {
      {"First we mix. Second we bake.", {"prose_ordinals"}, 4},
      {"Firstly, thirdly", {"prose_ordinals"}, 4},  // no word boundaries
      {"We go first and second", {}, 0},            // ordinals must open the text, a sentence or a line
      {"Do this\nsecond, that\nthird", {"prose_ordinals"}, 4},
      {"Next, mix. Then, bake.", {"sequence_words"}, 2},
      {"Here's my plan", {"intent_phrases"}, 3},
      {"A CHECKLIST and the steps", {"intent_phrases"}, 3},  // added once
      {"Buy: eggs, milk, bread", {"colon_plus_fragments"}, 2},
      {"Buy: eggs, milk", {}, 0},
      {"Buy: eggs, milk: x, y", {"colon_plus_fragments"}, 2},  // only the first colon counts
      {"Intro\n1. eggs\n2. milk", {"digit_list_already_resolved"}, -5},
      {"Intro\n  2.  \n", {}, 0},  // the trimmed line "2." has no ". "
      {"1. a. 2. b.", {}, 0},      // no line break
      {"Here is the list:\n1. a, b, c\nSecond, the v1. section, third",
       {"digit_list_already_resolved", "prose_ordinals", "intent_phrases", "colon_plus_fragments",
        "neg_version", "neg_outline_prose"},
       -5 + 4 + 3 + 2 - 3 - 3},
  };
  for (const auto& row : rows) {
    const ComplexityScore got = score_complexity(row.text, {});
    EXPECT_EQ(got.reasons, row.reasons) << row.text;
    EXPECT_EQ(got.score, row.score) << row.text;
  }
}

}  // namespace
}  // namespace quillo::formatting

/*
 * Checks how words that sound alike are settled from their neighbours. fix_homophones takes a text
 * and candidates, each tied to a word by its position counted from 0, and gives back the new text,
 * the corrections made and the candidates it could not settle. The first tests run it on whole
 * texts, one of them with candidates from collect_ambiguity_candidates. The last test calls
 * resolve_homophone, which judges one word, directly. The text comes back with single spaces
 * between words, so double spaces and line feeds are lost even where no word changes.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "formatting/detail.hpp"
#include "formatting/formatting.hpp"

namespace quillo::formatting {
namespace {

// The fixed 0.9 fills the last field, which no check in these tests reads.
CorrectionCandidate candidate(std::size_t position, std::string original,
                              std::vector<std::string> candidates) {
  return CorrectionCandidate{position, std::move(original), std::move(candidates), 0.9};
}

// One text with its candidates and the three expected results. A candidate can end up in neither
// list: in "there is" the word is already right, so nothing is corrected and nothing is left open.
struct HomophoneRow {
  const char* text;
  std::vector<CorrectionCandidate> candidates;
  const char* out;
  std::vector<std::size_t> unresolved;                           // positions, in order
  std::vector<std::pair<std::string, std::string>> corrections;  // original -> replacement
};

TEST(FixHomophones, SettlesByNeighboursAndKeepsTheRestForTheServer) {
  // Case and punctuation are carried over in the text but not in the recorded replacement: "Their"
  // becomes "They're" and is listed as "they're", while "their." becomes "there." and is listed as
  // "there". A position past the last word, like 5 in "a  b", stays unresolved. The candidates
  // decide too: "they're is" turns into "there is" only when "there" is offered.
  const HomophoneRow rows[] = {
      {"i think its a good idea",
       {candidate(2, "its", {"it's"})},
       "i think it's a good idea",
       {},
       {{"its", "it's"}}},
      {"Their going home",
       {candidate(0, "Their", {"there", "they're"})},
       "They're going home",
       {},
       {{"Their", "they're"}}},
      {"look over their.",
       {candidate(2, "their.", {"there", "they're"})},
       "look over there.",
       {},
       {{"their.", "there"}}},
      {"Its a start", {candidate(0, "Its", {"it's"})}, "It's a start", {}, {{"Its", "it's"}}},
      {"the price is more then before",
       {candidate(4, "then", {"than"})},
       "the price is more than before",
       {},
       {{"then", "than"}}},
      {"I no the answer", {candidate(1, "no", {"know"})}, "I know the answer", {}, {{"no", "know"}}},
      {"know way", {candidate(0, "know", {"no"})}, "no way", {}, {{"know", "no"}}},
      {"no way", {candidate(0, "no", {"know"})}, "no way", {0}, {}},
      {"go to step two",
       {candidate(1, "to", {"too", "two"}), candidate(3, "two", {"to", "too", "2"})},
       "go to step two",
       {1, 3},
       {}},
      {"two many", {candidate(0, "two", {"to", "too", "2"})}, "too many", {}, {{"two", "too"}}},
      {"your welcome", {candidate(0, "your", {"you're"})}, "you're welcome", {}, {{"your", "you're"}}},
      {"there is", {candidate(0, "there", {"their", "they're"})}, "there is", {}, {}},
      {"they're is", {candidate(0, "they're", {"their", "there"})}, "there is", {}, {{"they're", "there"}}},
      {"they're is", {candidate(0, "they're", {"their"})}, "they're is", {0}, {}},
      {"were going", {candidate(0, "were", {"we're"})}, "we're going", {}, {{"were", "we're"}}},
      {"they we're here", {candidate(1, "we're", {"were"})}, "they were here", {}, {{"we're", "were"}}},
      {"whose going", {candidate(0, "whose", {"who's"})}, "who's going", {}, {{"whose", "who's"}}},
      {"and than we left", {candidate(1, "than", {"then"})}, "and then we left", {}, {{"than", "then"}}},
      {"right the code",
       {candidate(0, "right", {"write", "rite"})},
       "write the code",
       {},
       {{"right", "write"}}},
      {"want to right",
       {candidate(2, "right", {"write", "rite"})},
       "want to write",
       {},
       {{"right", "write"}}},
      {"write now", {candidate(0, "write", {"right", "rite"})}, "right now", {}, {{"write", "right"}}},
      {"hear me", {candidate(0, "hear", {"here"})}, "hear me", {0}, {}},
      {"a  b", {candidate(5, "x", {"y"})}, "a b", {5}, {}},
      {"i think its\na  good idea",
       {candidate(2, "its", {"it's"})},
       "i think it's a good idea",
       {},
       {{"its", "it's"}}},
      // Leading punctuation stays on the compared word, so no family matches.
      {"\"Its a start", {candidate(0, "\"Its", {"it's"})}, "\"Its a start", {0}, {}},
  };
  for (const HomophoneRow& row : rows) {
    const HomophoneOutcome outcome = fix_homophones(row.text, row.candidates);
    EXPECT_EQ(outcome.text, row.out) << row.text;
    // Reduced to positions, which keep the order of the candidates passed in.
    std::vector<std::size_t> unresolved;
    for (const CorrectionCandidate& c : outcome.unresolved) unresolved.push_back(c.position);
    EXPECT_EQ(unresolved, row.unresolved) << row.text;
    // Turned into pairs so that one comparison checks number, order and content.
    std::vector<std::pair<std::string, std::string>> corrections;
    for (const HomophoneCorrection& c : outcome.corrections)
      corrections.emplace_back(c.original, c.replacement);
    EXPECT_EQ(corrections, row.corrections) << row.text;
  }
}

TEST(FixHomophones, AppliesTwoCorrectionsAtOnePositionInOrder) {
  // Both are judged against the words as they came in; the second rewrites what the first left.
  const HomophoneOutcome outcome = fix_homophones(
      "Two many,",
      {candidate(0, "Two", {"too"}), candidate(0, "its", {"it's"}), candidate(1, "many,", {"x"})});
  // The comma on "many," does not stop it from settling "Two", and the capital letter is kept.
  EXPECT_EQ(outcome.text, "Too many,");
  // Must hold before the indexing below, which would otherwise read past the end.
  ASSERT_EQ(outcome.unresolved.size(), 2u);
  EXPECT_EQ(outcome.unresolved[0].original, "its");  // "many" settles no its/it's rule
  EXPECT_EQ(outcome.unresolved[1].original, "many,");
}

// Joins the two halves: candidates are collected from the text and passed straight on to be
// settled.
TEST(FixHomophones, LeavesUnsettledNumberWordsForTheServer) {
  const std::string text = "go to step two";
  // All four words are heard at 0.99, yet "to" and "two" still become candidates, so a high
  // confidence alone does not keep a word off the list.
  const std::vector<SpeechWord> words = {{"go", 0.99}, {"to", 0.99}, {"step", 0.99}, {"two", 0.99}};
  const HomophoneOutcome outcome =
      fix_homophones(text, collect_ambiguity_candidates(text, words, {}).candidates);
  EXPECT_EQ(outcome.text, text);
  ASSERT_EQ(outcome.unresolved.size(), 2u);
  // The other members of the family, without the word itself; "two" also gets the digit "2".
  EXPECT_EQ(outcome.unresolved[0].candidates, (std::vector<std::string>{"too", "two"}));
  EXPECT_EQ(outcome.unresolved[1].candidates, (std::vector<std::string>{"to", "too", "2"}));
  EXPECT_TRUE(outcome.corrections.empty());
}

// The arguments are the word, the word before it, the word after it and the allowed replacements.
// No value means that the word stays unsettled.
TEST(ResolveHomophone, ReturnsOnlyTargetsAmongTheCandidates) {
  // The "a" that follows asks for "it's", which is on offer.
  EXPECT_EQ(detail::resolve_homophone("its", "", "a", {"it's"}), "it's");
  EXPECT_EQ(detail::resolve_homophone("it's", "", "a", {"its"}),
            std::nullopt);                                                // the target is the word itself
  // The word confirms itself although the list is empty. Compare the row "there is" above, which
  // leaves nothing unresolved.
  EXPECT_EQ(detail::resolve_homophone("there", "", "was", {}), "there");  // the one exception
  // Here the word before decides: "go" asks for "there".
  EXPECT_EQ(detail::resolve_homophone("their", "go", "", {"there"}), "there");
  // A context whose target is missing falls through to the next step.
  EXPECT_EQ(detail::resolve_homophone("know", "i", "way", {"no"}), "no");
  // An offered candidate is not enough; these neighbours do not settle the word.
  EXPECT_EQ(detail::resolve_homophone("weather", "the", "is", {"whether"}), std::nullopt);
}

}  // namespace
}  // namespace quillo::formatting

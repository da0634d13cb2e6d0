/*
 * Checks how words are corrected to a list of terms: a run of words becomes a normalized key, the
 * nearest term within an edit limit replaces the run, and terms that changed the text are
 * collected. The matching is tested by a table of whole lines and by random probes compared with a
 * simple reference matcher. The last test covers term casing, a stricter pass that joins two words
 * without allowing edits.
 */
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "formatting/detail.hpp"
#include "formatting/edit_distance.hpp"
#include "formatting/formatting.hpp"

namespace quillo::formatting {
namespace {

struct VocabularyRow {
  const char* name;
  const char* line;
  std::vector<std::string> terms;
  const char* out;
  std::set<std::string> applied;
};

// Keys drop spaces, case and punctuation, so "dev ops" becomes "devops", at distance 0 from
// DevOps. "kubernetties" is 2 edits from the 10-byte key "kubernetes", just within the limit for a
// key that long. "dev" fails because a key under 5 bytes that is shorter than the term's key is
// allowed no edits.
TEST(ApplyVocabulary, CorrectsRunsOfWordsToTerms) {
  const VocabularyRow rows[] = {
      {"split words join into the term", "dev ops is great", {"DevOps"}, "DevOps is great", {"DevOps"}},
      {"short key must match exactly", "dev", {"DevOps"}, "dev", {}},
      {"short key not shorter than the term gets distance 1", "vuee", {"Vue"}, "Vue", {"Vue"}},
      {"term casing wins at a sentence start",
       "Kubernetes is here",
       {"kubernetes"},
       "kubernetes is here",
       {"kubernetes"}},
      {"long key allows distance 2, suffix kept",
       "kubernetties.",
       {"Kubernetes"},
       "Kubernetes.",
       {"Kubernetes"}},
      {"term already ending in the suffix keeps one", "hooray!", {"Hooray!"}, "Hooray!", {"Hooray!"}},
      {"unchanged text is not recorded as applied", "DevOps rocks", {"DevOps"}, "DevOps rocks", {}},
      {"short first word stays in front",
       "a kubernetes cluster",
       {"Kubernetes"},
       "a Kubernetes cluster",
       {"Kubernetes"}},
      {"keys under 3 bytes are never corrected", "ai is go", {"AI", "GO"}, "ai is go", {}},
      {"opening punctuation goes, trailing stays",
       "(kubernetes),",
       {"Kubernetes"},
       "Kubernetes),",
       {"Kubernetes"}},
      {"e-mail term needs an @ in the run", "john example.com", {"john@example.com"}, "john example.com", {}},
      {"e-mail term replaces a run with an @",
       "John@Example.com,",
       {"john@example.com"},
       "john@example.com,",
       {"john@example.com"}},
      {"runs of spaces collapse without a match",
       "web  socket \t server",
       {"Kubernetes"},
       "web socket server",
       {}},
      {"closer key length wins a distance tie", "gradlex", {"Gradle", "Gradles"}, "Gradles", {"Gradles"}},
      {"earlier term wins a full tie", "gradlex", {"Gradle", "Gradlexy"}, "Gradle", {"Gradle"}},
      {"earlier term wins a full tie, other order",
       "gradlex",
       {"Gradlexy", "Gradle"},
       "Gradlexy",
       {"Gradlexy"}},
      {"three-word term matches three words",
       "new york city rocks",
       {"New York City"},
       "New York City rocks",
       {"New York City"}},
      {"blank line keeps its characters", " \t ", {"DevOps"}, " \t ", {}},
      {"invalid UTF-8 does not stop matching", "dev ops \xFF", {"DevOps"}, "DevOps \xEF\xBF\xBD", {"DevOps"}},
  };
  for (const VocabularyRow& row : rows) {
    const Vocabulary vocabulary = new_vocabulary(row.terms);
    // A new set for each row, because apply_vocabulary reports through this argument and terms
    // left from an earlier row would spoil the comparison.
    std::set<std::string> applied;
    EXPECT_EQ(apply_vocabulary(row.line, vocabulary, applied), row.out) << row.name;
    EXPECT_EQ(applied, row.applied) << row.name;
  }
}

TEST(Vocabulary, BuildsParallelKeysAndWordCounts) {
  Vocabulary vocabulary = new_vocabulary({"Dev Ops", "", "  New  York City ", "C++"});
  // The lists share one index, so an empty term keeps its slot, with an empty key and a word count
  // of 1, instead of being dropped. Extra spaces do not raise a word count.
  EXPECT_EQ(vocabulary.normalized, (std::vector<std::string>{"devops", "", "newyorkcity", "c"}));
  EXPECT_EQ(vocabulary.word_counts, (std::vector<std::size_t>{2, 1, 3, 1}));

  set_vocabulary_terms(vocabulary, {"Vue"});
  EXPECT_EQ(vocabulary.terms, std::vector<std::string>{"Vue"});
  EXPECT_EQ(vocabulary.normalized, std::vector<std::string>{"vue"});
  EXPECT_EQ(vocabulary.word_counts, std::vector<std::size_t>{1});
}

// "école" has 6 bytes and "日本語" has 9, yet each is one edit from its partner, because a multi-byte
// letter counts as one unit. An empty side costs the length of the other.
TEST(Levenshtein, CountsCharactersNotBytes) {
  struct Row {
    const char* a;
    const char* b;
    std::size_t distance;
  };
  const Row rows[] = {
      {"", "abc", 3},        {"abc", "", 3},        {"kitten", "sitting", 3}, {"flaw", "lawn", 2},
      {"école", "ecole", 1}, {"日本", "日本語", 1}, {"same", "same", 0},
  };
  for (const Row& row : rows)
    EXPECT_EQ(detail::levenshtein(row.a, row.b), row.distance) << row.a << " / " << row.b;
}

// The matcher rules terms out by cheap bounds before the edit distance; it must pick exactly
// the term that a plain walk over every term picks.
std::optional<detail::VocabularyMatch> plain_best_match(const Vocabulary& vocabulary, const std::string& key,
                                                        std::size_t window) {
  std::optional<detail::VocabularyMatch> best;
  std::size_t best_gap = 0;
  for (std::size_t i = 0; i < vocabulary.terms.size(); ++i) {
    // A one-word term may still be compared with a run of two words, which lets "dev ops" reach
    // DevOps. From three words up, the run may be as long as the term.
    const std::size_t effective = vocabulary.word_counts[i] < 3 ? 2 : vocabulary.word_counts[i];
    if (window > effective) continue;
    const std::string& term_key = vocabulary.normalized[i];
    const std::size_t distance = detail::levenshtein(key, term_key);
    // Sizes here are bytes, while the distance counts characters. "vuee" is short but not shorter
    // than "vue", so it gets 1 edit; a term key of 10 bytes or more allows 2, unless the first
    // rule applies.
    const std::size_t allowed = (key.size() < 5 && key.size() < term_key.size()) ? 0
                                : term_key.size() < 10                           ? 1
                                                                                 : 2;
    if (distance > allowed) continue;
    const std::size_t gap =
        key.size() > term_key.size() ? key.size() - term_key.size() : term_key.size() - key.size();
    // Strict comparisons keep the earlier term on a full tie. For "gradlex", Gradle and Gradles
    // are both 1 edit away, but their length gaps are 1 and 0, so Gradles wins.
    if (!best || distance < best->distance || (distance == best->distance && gap < best_gap)) {
      best = detail::VocabularyMatch{i, distance};
      best_gap = gap;
    }
  }
  return best;
}

TEST(BestVocabularyMatch, AgreesWithAPlainWalkOverEveryTerm) {
  std::mt19937 rng(7);
  // Letters of one, two and three bytes make byte lengths differ from character counts, which puts
  // the byte-based limits to the test.
  const std::vector<std::string> letters = {"a", "b", "c", "e", "o", "s", "t", "é", "ß", "日"};
  const auto random_letters = [&](std::size_t min_chars, std::size_t max_chars) {
    std::vector<std::string> chars(std::uniform_int_distribution<std::size_t>(min_chars, max_chars)(rng));
    for (std::string& c : chars) c = letters[rng() % letters.size()];
    return chars;
  };
  // Up to `edits` random insertions, deletions and substitutions, so that probes and terms
  // land near each other and distance ties between terms are common.
  const auto mutate = [&](std::vector<std::string> chars, std::size_t edits) {
    for (std::size_t e = rng() % (edits + 1); e > 0; --e) {
      const std::size_t at = chars.empty() ? 0 : rng() % chars.size();
      switch (rng() % 3) {
        case 0:
          chars.insert(chars.begin() + static_cast<std::ptrdiff_t>(at), letters[rng() % letters.size()]);
          break;
        case 1:
          if (!chars.empty()) chars.erase(chars.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        default:
          if (!chars.empty()) chars[at] = letters[rng() % letters.size()];
          break;
      }
    }
    std::string out;
    for (const std::string& c : chars) out += c;
    return out;
  };
  int matches = 0;
  for (int round = 0; round < 200; ++round) {
    std::vector<std::vector<std::string>> bases;
    for (int b = 0; b < 4; ++b) bases.push_back(random_letters(2, 12));
    std::vector<std::string> terms;
    for (int t = 0; t < 30; ++t) {
      std::string term = mutate(bases[rng() % bases.size()], 2);
      // Extra words push some terms to as many as 4 words, so the window limit is tried on both
      // sides of three. With 0 edits, mutate just joins the letters.
      if (rng() % 4 == 0) term += " " + mutate(random_letters(1, 3), 0);
      if (rng() % 8 == 0) term += " x y";
      terms.push_back(term);
    }
    const Vocabulary vocabulary = new_vocabulary(terms);
    for (int probe = 0; probe < 20; ++probe) {
      const std::string key = mutate(bases[rng() % bases.size()], 3);
      // The reference walk has no minimum key length, so keys under 3 bytes, which
      // apply_vocabulary does not correct, are left out of the comparison.
      if (key.size() < 3) continue;
      const std::size_t window = 1 + rng() % 3;
      const auto expected = plain_best_match(vocabulary, key, window);
      const auto actual = detail::best_vocabulary_match(vocabulary, key, window);
      ASSERT_EQ(actual.has_value(), expected.has_value()) << key;
      if (expected) {
        ++matches;
        EXPECT_EQ(actual->index, expected->index) << key;
        EXPECT_EQ(actual->distance, expected->distance) << key;
      }
    }
  }
  // Up to 4000 probes are compared, and agreement on "no match" alone would prove little.
  EXPECT_GT(matches, 1000);  // the probes do reach terms
}

TEST(IsCasedTerm, NeedsAnUpperCaseLetterAndThreeBytes) {
  EXPECT_TRUE(detail::is_cased_term("DevOps"));
  EXPECT_TRUE(detail::is_cased_term("Über"));
  EXPECT_TRUE(detail::is_cased_term("ÉA"));  // two characters, three bytes
  EXPECT_FALSE(detail::is_cased_term("AI"));
  EXPECT_FALSE(detail::is_cased_term("devops"));
}

TEST(IsVocabularyPunctuation, CoversAsciiPunctuationQuotesAndDashes) {
  // The ASCII characters are the first and last of each punctuation block, and the second list
  // holds near neighbours such as U+2015, right after the dashes, so a range that is off by one
  // fails.
  for (char32_t c : {U'!', U'/', U':', U'@', U'[', U'`', U'{', U'~', U'\u2018', U'\u201F', U'\u2013',
                     U'\u2014', U'\u2026', U'\u00AB', U'\u00BB'}) {
    EXPECT_TRUE(detail::is_vocabulary_punctuation(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U'a', U'0', U' ', U'\u2015', U'\u2020', U'\u00BF'}) {
    EXPECT_FALSE(detail::is_vocabulary_punctuation(c)) << static_cast<unsigned>(c);
  }
}

// Pairs are taken from left to right and used up once joined: in "web web socket" the first two
// words become WebWeb and "socket" is left alone. Punctuation takes part in the comparison, so
// "socket." does not complete WebSocket. Double spaces survive when no term qualifies, as in the
// row with AI and devops.
TEST(ApplyTermCasing, JoinsTwoWordsThatSpellACasedTerm) {
  struct Row {
    const char* name;
    const char* text;
    std::vector<std::string> terms;
    const char* out;
  };
  const Row rows[] = {
      {"pair joins, spaces collapse", "web  socket  server", {"WebSocket"}, "WebSocket server"},
      {"full stop belongs to the second word", "web socket.", {"WebSocket"}, "web socket."},
      {"a line of one word is kept as is", "  websocket  ", {"WebSocket"}, "  websocket  "},
      {"white space only is kept as is", " \t ", {"WebSocket"}, " \t "},
      {"lines are cased one by one",
       "web socket\nWEB SOCKET  is\n",
       {"WebSocket"},
       "WebSocket\nWebSocket is\n"},
      {"the first term of a lower-case form wins", "web socket", {"WebSocket", "Websocket"}, "WebSocket"},
      {"short and uncased terms play no part", "a  i dev ops", {"AI", "devops"}, "a  i dev ops"},
      {"no terms: unchanged", "web   socket", {}, "web   socket"},
      {"non-ASCII letters", "über grid x", {"ÜberGrid"}, "ÜberGrid x"},
      {"pairs do not overlap", "web web socket", {"WebWeb", "WebSocket"}, "WebWeb socket"},
  };
  for (const Row& row : rows) EXPECT_EQ(apply_term_casing(row.text, row.terms), row.out) << row.name;
}

}  // namespace
}  // namespace quillo::formatting

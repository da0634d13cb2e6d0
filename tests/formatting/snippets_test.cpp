/*
 * Checks how spoken triggers are replaced by stored text. A snippet is kept as a normalised key
 * with the number of words in its trigger; build_snippet_set sorts snippets by that number, and
 * expand_snippets uses the set to rewrite a line. A match needs both the key and the word count,
 * which the find_snippet test checks on its own. The helpers build snippets and sets from plain
 * triggers, so the rows can show them as spoken.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "formatting/detail.hpp"
#include "formatting/formatting.hpp"

namespace quillo::formatting {
namespace {

// Counts the words before the spaces are lost: "my address" gives the key "myaddress" and the
// count 2.
Snippet snippet(std::string trigger, std::string replacement, bool enabled = true) {
  std::size_t words = 0;
  detail::WordCursor cursor(trigger);
  while (cursor.next()) ++words;
  return Snippet{normalize_word(trigger), words, std::move(replacement), enabled};
}

SnippetSet set_of(std::vector<Snippet> snippets) {
  SnippetSet set;
  build_snippet_set(set, std::move(snippets));
  return set;
}

// One line to expand, with the expected text and whether a snippet was put in. A trigger escaped
// by "literal" counts as not applied.
struct SnippetRow {
  const char* name;
  std::vector<Snippet> snippets;
  const char* line;
  const char* out;
  bool applied;
};

// Punctuation after a trigger is kept unless the replacement already ends in the same run. For
// "bye." the run "." is there, so one full stop remains. For "bye...!" the run is "...!", which
// "See you." does not end in, so all of it is added and four dots appear.
TEST(ExpandSnippets, PutsInReplacementsForSpokenTriggers) {
  const Snippet address = snippet("my address", "1 Main Street");
  const SnippetRow rows[] = {
      {"trailing punctuation stays", {address}, "Send it to my address.", "Send it to 1 Main Street.", true},
      {"case and punctuation are ignored", {address}, "MY ADDRESS!!", "1 Main Street!!", true},
      {"runs of spaces", {address}, "my  address", "1 Main Street", true},
      {"literal escapes the trigger", {address}, "literal my address, please", "my address, please", false},
      {"Literal, with punctuation, escapes too", {address}, "Literal: my address", "my address", false},
      {"replacement ending in the run keeps one", {snippet("bye", "See you.")}, "bye.", "See you.", true},
      {"replacement not ending in the run gets it",
       {snippet("bye", "See you.")},
       "bye...!",
       "See you....!",
       true},
      {"longer triggers first",
       {snippet("new", "NEW"), snippet("new york", "NYC")},
       "new york new",
       "NYC NEW",
       true},
      {"a disabled snippet gives way to a later one",
       {snippet("my address", "old", false), snippet("my address", "new")},
       "my address",
       "new",
       true},
      {"the first of equal triggers wins",
       {snippet("my address", "first"), snippet("My Address", "second")},
       "my address",
       "first",
       true},
      {"no match still collapses spaces", {address}, "  alpha   beta  ", "alpha beta", false},
      {"spaces only come back unchanged", {address}, "   ", "   ", false},
      {"a two-word trigger does not match one word", {address}, "my-address", "my-address", false},
      // Its key is empty, like that of every word of punctuation; the run is kept as usual.
      {"a punctuation trigger matches any punctuation word",
       {snippet("--", "dash")},
       "a ?! b",
       "a dash?! b",
       true},
      {"empty replacement removes the trigger", {snippet("my address", "")}, "see my address", "see", true},
      {"empty replacement keeps the trailing run",
       {snippet("my address", "")},
       "see my address.",
       "see .",
       true},
  };
  for (const SnippetRow& row : rows) {
    // Reset for every row, since the call only ever sets it.
    bool applied = false;
    EXPECT_EQ(expand_snippets(row.line, set_of(row.snippets), applied), row.out) << row.name;
    EXPECT_EQ(applied, row.applied) << row.name;
  }
}

// Lets a caller pass one flag through many lines and learn at the end whether any of them had a
// snippet.
TEST(ExpandSnippets, NeverClearsTheAppliedFlag) {
  bool applied = true;
  EXPECT_EQ(expand_snippets("nothing here", set_of({snippet("my address", "x")}), applied), "nothing here");
  EXPECT_TRUE(applied);
}

TEST(BuildSnippetSet, SortsByWordCountStablyAndKeepsTheMaximum) {
  SnippetSet set = set_of({snippet("a", "1"), snippet("b c", "2"), snippet("d", "3"), snippet("e f g", "4"),
                           snippet("h i", "5")});
  std::vector<std::string> order;
  for (const Snippet& s : set.snippets) order.push_back(s.replacement);
  // Three words first, then the two of two words in the order given, then the single words. The
  // stable order is what lets the first of equal triggers win.
  EXPECT_EQ(order, (std::vector<std::string>{"4", "2", "5", "1", "3"}));
  EXPECT_EQ(set.max_word_count, 3u);

  // Building again replaces the old content and takes the maximum back to 0.
  build_snippet_set(set, {});
  EXPECT_TRUE(set.snippets.empty());
  EXPECT_EQ(set.max_word_count, 0u);
}

TEST(FindSnippet, MatchesEnabledKeyAndWordCount) {
  // All three share the key "myaddress", so only the word count and the enabled flag tell them
  // apart.
  const std::vector<Snippet> list = {snippet("my address", "off", false), snippet("myaddress", "one word"),
                                     snippet("my address", "two words")};
  // The first entry fits in key and count but is disabled, so the search goes on to the third.
  EXPECT_EQ(detail::find_snippet(list, "myaddress", 2)->replacement, "two words");
  EXPECT_EQ(detail::find_snippet(list, "myaddress", 1)->replacement, "one word");
  EXPECT_EQ(detail::find_snippet(list, "myaddress", 3), nullptr);
  EXPECT_EQ(detail::find_snippet(list, "MyAddress", 2), nullptr);  // keys compare byte for byte
}

}  // namespace
}  // namespace quillo::formatting

/*
 * Checks how single spoken turns grow into one final text, including spoken commands for
 * punctuation, lists and letter case. Each row plays its turns through simulate_final_pipeline on
 * one FinalTextState, which carries the text, the list count and pending styles from turn to turn.
 * The times are made up, because the gap to the previous turn can decide whether words are a
 * command or plain text. append_segment, which joins two pieces, is then tested by itself.
 */
#include <gtest/gtest.h>

#include "benchmark/benchmark.hpp"

namespace quillo::benchmark {
namespace {

using namespace std::chrono_literals;

struct Step {
  std::string turn;
  int at_ms;  // when the turn is committed
};

// The state is taken by value, so each row starts fresh and a prepared state stays unchanged for
// the caller. Times count from one hour, which keeps the first turn away from the clock's zero.
std::string assemble(const std::vector<Step>& steps, FinalTextState state = {}) {
  const runtime::TimePoint t0{std::chrono::hours(1)};
  for (const auto& s : steps) simulate_final_pipeline(s.turn, state, t0 + std::chrono::milliseconds(s.at_ms));
  return state.final_text;
}

TEST(FinalText, AssemblesTurnsAsADictationWould) {
  struct Row {
    const char* name;
    std::vector<Step> steps;
    std::string expected;
  };
  // "new line" 500 ms after the previous turn is a command, but after 300 ms it is plain words;
  // "comma" works even after 100 ms. A pending camel case still applies at 2900 ms and has lapsed
  // at exactly 3000. "number two" sets the count, so "next number" gives 3, and a new paragraph
  // starts again at 1. Title case asked for while caps are on waits: "loud" becomes "LOUD" and
  // only "the end" becomes "The End".
  const std::vector<Row> rows = {
      {"period dropped before lower case",
       {{"Hello there.", 0}, {"and then we left.", 1000}},
       "Hello there and then we left."},
      {"period kept before upper case", {{"Hello there.", 0}, {"We left.", 1000}}, "Hello there. We left."},
      {"quote before lower case drops it",
       {{"He said.", 0}, {"\"yes\" loudly", 1000}},
       "He said \"yes\" loudly"},
      {"parenthesis before upper case keeps it", {{"Done.", 0}, {"(See notes)", 1000}}, "Done. (See notes)"},
      {"new line outside the window", {{"Line one", 0}, {"new line", 500}, {"next", 1000}}, "Line one\nnext"},
      {"new line inside the window is words", {{"Line one", 0}, {"new line", 300}}, "Line one new line"},
      {"comma sentence in a split turn", {{"Hello there. Comma. World", 0}}, "Hello there, World"},
      {"new line sentence after text is words",
       {{"Hello there. New line. World", 0}},
       "Hello there New line World"},
      {"a number's point does not split", {{"3.5 is more. Comma.", 0}}, "3.5 is more. Comma."},
      {"numbered items", {{"Intro:", 0}, {"number two", 1000}, {"next number", 2000}}, "Intro:\n2. \n3. "},
      {"paragraph restarts the count",
       {{"Intro", 0}, {"number one", 1000}, {"new paragraph", 2000}, {"next number", 3000}},
       "Intro\n1. \n\n1. "},
      {"bullet on empty text", {{"bullet point", 0}}, "- "},
      {"bullet after text", {{"Milk", 0}, {"bullet point", 1000}}, "Milk\n- "},
      {"comma after a space", {{"Yes ", 0}, {"comma", 100}}, "Yes,"},
      {"comma with the space trimmed first", {{"Yes", 0}, {"comma", 100}}, "Yes,"},
      {"caps on and off",
       {{"caps on", 0}, {"hello world", 1000}, {"caps off", 2000}, {"again", 3000}},
       "HELLO WORLD again"},
      {"title case", {{"title case", 0}, {"the quick fox", 1000}}, "The Quick Fox"},
      {"title case waits for caps off",
       {{"caps on", 0}, {"title case", 500}, {"loud", 1000}, {"caps off", 1500}, {"the end", 2000}},
       "LOUD The End"},
      {"spoken snake case", {{"snake case user id", 0}}, "user_id"},
      {"spoken snake case drops one period", {{"Snake case user id.", 0}}, "user_id"},
      {"spoken snake case keeps a question mark", {{"snake case user id?", 0}}, "user_id?"},
      {"case style inside the window is text",
       {{"Hi", 0}, {"snake case user id", 100}},
       "Hi snake case user id"},
      {"pending camel case within 3 s", {{"camel case", 0}, {"get user name", 2900}}, "getUserName"},
      {"pending camel case after 3 s", {{"camel case", 0}, {"get user name", 3000}}, "get user name"},
      {"pending style after text", {{"Call", 0}, {"camel case", 500}, {"get name", 1000}}, "Call getName"},
      {"numbered item", {{"number ten", 0}}, "10. "},
      {"empty turn adds one space", {{"Yes", 0}, {"", 1000}}, "Yes "},
      {"dash-only turn adds one space", {{"Yes", 0}, {" \u2014\u2013 ", 1000}}, "Yes "},
      {"trailing dashes go", {{"Wait \u2014", 0}}, "Wait "},
      {"undo changes nothing", {{"Keep this.", 0}, {"undo that", 1000}}, "Keep this."},
      {"symbol has no space", {{"user", 0}, {"at sign", 1000}, {"example", 2000}}, "user@ example"},
  };
  for (const auto& row : rows) EXPECT_EQ(assemble(row.steps), row.expected) << row.name;

  // The list count stops at 99: "next number" repeats 99 instead of going on to 100.
  FinalTextState at_99;
  at_99.list_number = 99;
  at_99.final_text = "x\n99. ";
  EXPECT_EQ(assemble({{"next number", 0}}, at_99), "x\n99. \n99. ");
}

TEST(FinalText, AppendSegmentJoinsWithOneSpace) {
  struct Row {
    std::string text, segment, expected;
  };
  const std::vector<Row> rows = {
      {"", "First.", "First."},
      {"Done.", "and more", "Done and more"},
      {"Done.", "  \u00e9t\u00e9", "Done  \u00e9t\u00e9"},
      {"Done.", "\u201cquoted", "Done \u201cquoted"},
      {"Done.", "\u2014 Then", "Done. \u2014 Then"},
      {"Line\n", "next", "Line\nnext"},
      {"Done.", "", "Done. "},
  };
  // append_segment changes its second argument in place, so it works on a copy and the row stays
  // intact for the failure message.
  for (const auto& row : rows) {
    std::string text = row.text;
    append_segment(row.segment, text);
    EXPECT_EQ(text, row.expected) << row.text << " + " << row.segment;
  }
}

}  // namespace
}  // namespace quillo::benchmark

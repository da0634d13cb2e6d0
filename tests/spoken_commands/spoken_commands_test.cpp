/*
 * Checks the text functions for spoken commands: matching an utterance to a command, joining words
 * in a case style, capitalising a title and reducing a turn to a trimmed, lower-case key. The
 * larger sets are tables walked by one loop, so a new case is a new row. The tests share no state
 * and can run in any order.
 */
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "spoken_commands/spoken_commands.hpp"

namespace quillo::spoken_commands {
namespace {

using Kind = SpokenCommand::Kind;

// Fields not named here keep their defaults, so a row states just what its command carries.
SpokenCommand cmd(Kind kind) { return {.kind = kind}; }
SpokenCommand punct(const char* c) { return {.kind = Kind::Punctuation, .text = c}; }
SpokenCommand sym(const char* s) { return {.kind = Kind::Symbol, .text = s}; }

// The whole utterance has to be the phrase. Case, outer blanks and punctuation are ignored, but an
// extra word is not: "close parentheses" gives ")" while "close parentheses now" gives nothing.
TEST(ClassifySpokenCommand, TableWithNearMisses) {
  struct Row {
    const char* text;
    std::optional<SpokenCommand> expected;
  };
  // Lengths count bytes, not characters: "ok" has 2 and is too short, while the single dash has 3
  // in UTF-8 and is refused because nothing is left of it.
  const Row rows[] = {
      {"New line.", cmd(Kind::NewLine)},
      {"new-line", cmd(Kind::NewLine)},  // a hyphen joins the words: "newline"
      {"NEW LINE!", cmd(Kind::NewLine)},
      {"  new \t paragraph ", cmd(Kind::NewParagraph)},
      {"Caps, on", cmd(Kind::CapsOn)},
      {"cops off", cmd(Kind::CapsOff)},
      {"SCRATCH THAT!", cmd(Kind::UndoThat)},
      {"Undo that.", cmd(Kind::UndoThat)},
      {"undo this", std::nullopt},
      {"Exclamation point!", punct("!")},
      {"Comma", punct(",")},
      {"full stop", punct(".")},
      {"at sign", sym("@")},  // 7 bytes
      {"Open Paren", sym("(")},
      {"open-paren", sym("(")},
      {"close parentheses", sym(")")},  // 17 bytes, the longest phrase
      {"close parentheses now", std::nullopt},
      {"close quote", sym("\"")},
      {"dot dot dot", sym("...")},
      {"fat arrow", sym("=>")},
      {"Number three", SpokenCommand{.kind = Kind::NumberedItem, .number = 3}},
      {"number ten", SpokenCommand{.kind = Kind::NumberedItem, .number = 10}},
      {"number 3", std::nullopt},
      {"number eleven", std::nullopt},
      {"Next number.", cmd(Kind::NextNumber)},
      {"next item", cmd(Kind::Bullet)},
      {"Title case.", cmd(Kind::TitleCase)},
      {"Camel case.", SpokenCommand{.kind = Kind::CaseStyle, .style = CaseStyle::Camel}},
      {"screaming snake", SpokenCommand{.kind = Kind::CaseStyle, .style = CaseStyle::ScreamingSnake}},
      {"kebabcase", SpokenCommand{.kind = Kind::CaseStyle, .style = CaseStyle::Kebab}},
      {"put a new line here", std::nullopt},
      {"ok", std::nullopt},  // under 3 bytes
      {"a", std::nullopt},
      {"—", std::nullopt},  // normalises to nothing
      {"...", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"pipe", sym("|")},
      {"backtick", sym("`")},
  };
  for (const Row& row : rows) EXPECT_EQ(classify_spoken_command(row.text), row.expected) << row.text;
}

// Camel and Pascal change just the first character of a word and keep the rest: "API", "key"
// becomes "aPI" + "Key". Snake and kebab lower-case whole words. Upper-casing can lengthen the
// text, as "ß" becomes "SS".
TEST(ApplyCaseStyle, StylesAndInnerCapitals) {
  using Words = std::vector<std::string_view>;
  struct Row {
    CaseStyle style;
    Words words;
    const char* expected;
  };
  const Row rows[] = {
      {CaseStyle::Camel, {"API", "key"}, "aPIKey"},
      {CaseStyle::Camel, {"iPhone", "app"}, "iPhoneApp"},
      {CaseStyle::Pascal, {"iPhone", "app"}, "IPhoneApp"},
      {CaseStyle::Camel, {"Hello", "big", "WORLD"}, "helloBigWORLD"},
      {CaseStyle::Camel, {"McDonald", "farm"}, "mcDonaldFarm"},
      {CaseStyle::Camel, {"HELLO"}, "hELLO"},
      {CaseStyle::Pascal, {"hello", "big", "world"}, "HelloBigWorld"},
      {CaseStyle::Snake, {"Hello", "Big", "World"}, "hello_big_world"},
      {CaseStyle::ScreamingSnake, {"hello", "big", "world"}, "HELLO_BIG_WORLD"},
      {CaseStyle::ScreamingSnake, {"straße"}, "STRASSE"},
      {CaseStyle::Pascal, {"ßig", "ÉCOLE"}, "SSigÉCOLE"},
      {CaseStyle::Kebab, {"Hello", "Big", "World"}, "hello-big-world"},
      {CaseStyle::Kebab, {"one"}, "one"},
      {CaseStyle::Snake, {"hello", "world,"}, "hello_world,"},
      {CaseStyle::Camel, {}, ""},
      {CaseStyle::Kebab, {}, ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(apply_case_style(row.style, row.words), row.expected) << row.expected;
  }
  // Owned strings must be accepted as well as the views used in the table.
  const std::vector<std::string> owned = {"user", "id"};
  EXPECT_EQ(apply_case_style(CaseStyle::Camel, owned), "userId");
}

// Runs of blanks shrink to one space and outer ones vanish, so text with no words gives an empty
// title.
TEST(TitleCase, CapitalisesFirstCharactersOnly) {
  EXPECT_EQ(title_case("  the  end "), "The End");
  EXPECT_EQ(title_case("hello wORLD"), "Hello WORLD");
  EXPECT_EQ(title_case("ßig deal"), "SSig Deal");
  EXPECT_EQ(title_case(" \n "), "");
}

TEST(FinalTurnKey, TrimsTrailingMarksAndLowerCases) {
  const std::pair<const char*, const char*> rows[] = {
      {"  Hello World!\u201D ", "hello world"},
      {"Wait\u2026", "wait"},
      {"\u00ABQuoi\u00BB", "\u00ABquoi"},  // only trailing marks go
      {"Yes \u2014", "yes "},
      {"STRASSE.", "strasse"},
      {"?!", ""},
      {"", ""},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(final_turn_key(in), out) << in;
}

}  // namespace
}  // namespace quillo::spoken_commands

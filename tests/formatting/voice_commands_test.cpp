/*
 * Checks the pass that turns spoken phrases such as "comma" or "new line" into marks, breaks and
 * list items, and tidies the punctuation and capitals around them. Each row gives a whole input
 * and output, because a phrase can affect the text on both sides of it.
 */
#include <string>

#include <gtest/gtest.h>

#include "formatting/formatting.hpp"

namespace quillo::formatting {
namespace {

struct Row {
  const char* in;
  const char* out;
};

// A spoken comma or period replaces the mark written before it, so "Hello. comma" gives "Hello,".
// A new line or paragraph after text ends that text with a period: in "Dear John, new paragraph"
// the comma goes, then a period and two line feeds are written. Symbols such as "$" leave the
// earlier mark in place.
TEST(ApplyVoiceCommands, DocumentedExamples) {
  const Row rows[] = {
      {"Hello, comma, how are you?", "Hello, how are you?"},
      {"I'm done. Period.", "I'm done."},
      {"Wait. Exclamation point. Really", "Wait! Really"},
      {"Note. Colon, see below", "Note: see below"},
      {"Hello. comma", "Hello,"},
      {"semicolon.", ";"},
      {"the trial period ends", "the trial period ends"},  // a word precedes
      {"Hello colon world", "Hello colon world"},
      {"Dear John, new paragraph. Thanks.", "Dear John.\n\nThanks."},
      {"Line one. New line. line two", "Line one.\nLine two"},
      {"Really? New line. Next", "Really.\nNext"},  // "?" dropped with the marks, then "." added
      {"new line hello", "\nHello"},
      {"Yes. New paragraph. New line. Go", "Yes.\n\n\nGo"},
      {"Hello new line world", "Hello new line world"},
      {"call me open paren maybe close paren now", "call me (maybe )now"},
      {"50 percent sign off", "50 %off"},
      {"Price, dollar sign 5", "Price,$5"},
      {"x fat arrow y", "x =>y"},
      {"Hello. hashtag winning", "Hello.#winning"},
      {"I love hashtag winning", "I love hashtag winning"},
      {"Bullet point eggs. Bullet point milk.", "- Eggs.\n- Milk."},
      {"Buy milk, bullet point eggs", "Buy milk.\n- Eggs"},
      {"My list: bullet point eggs", "My list: bullet point eggs"},  // ":" opens no list
      {"Steps. Number one, mix. Number two, bake.", "Steps.\n1. Mix.\n2. Bake."},
      {"number 10 apples", "10. Apples"},  // "number 1" is rejected: "0" follows it
      {"Hi! Number one, eggs", "Hi!\n1. Eggs"},
  };
  for (const Row& row : rows) EXPECT_EQ(apply_voice_commands(row.in), row.out) << row.in;
}

// A letter right after a phrase stops it, so "periodic" stays, while case does not matter and
// "PERIOD" acts.
TEST(ApplyVoiceCommands, PhrasesMustStandAlone) {
  const Row rows[] = {
      {"periodic", "periodic"},
      {"commas are fine", "commas are fine"},
      {"arrowhead", "arrowhead"},
      {"Done. PERIOD", "Done."},
      {"Done. Period", "Done."},
      {"Done. period", "Done."},
      {"Go. Arrow next", "Go.->next"},
      {"a - next item b", "a -\n- B"},           // "- " before the phrase also opens an item
      {"two commas\nnext", "two commas\nNext"},  // a phrase occurs, so line starts are capitalised
  };
  for (const Row& row : rows) EXPECT_EQ(apply_voice_commands(row.in), row.out) << row.in;
}

TEST(ApplyVoiceCommands, TextWithoutCommandsIsUnchanged) {
  const Row rows[] = {
      {"", ""},
      {"   ", "   "},
      {"nothing to do\nline two", "nothing to do\nline two"},  // no capitalisation either
      {"  two  spaces  ", "  two  spaces  "},
  };
  for (const Row& row : rows) EXPECT_EQ(apply_voice_commands(row.in), row.out) << '"' << row.in << '"';
}

// Lower-casing can change byte lengths: U+212A takes three bytes and "k" takes one. A position
// found in lower-cased text therefore need not fit the original, and mixing the two would cut
// these strings in the wrong place.
TEST(ApplyVoiceCommands, NonAsciiTextAroundACommandSurvives) {
  EXPECT_EQ(apply_voice_commands("İstanbul, comma, güzel"), "İstanbul, güzel");
  EXPECT_EQ(apply_voice_commands("Bir, comma, çok"), "Bir,çok");  // a space only before a-z, A-Z, 0-9
  EXPECT_EQ(apply_voice_commands("Ünïcödé. New line. ünter"), "Ünïcödé.\nünter");  // only a-z is capitalised
  EXPECT_EQ(apply_voice_commands("Go. bac\u212Atick"), "Go.`");  // KELVIN SIGN lower-cases to k
}

}  // namespace
}  // namespace quillo::formatting

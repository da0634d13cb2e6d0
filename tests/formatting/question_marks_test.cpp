#include <string>

#include <gtest/gtest.h>

#include "formatting/formatting.hpp"

namespace quillo::formatting {
namespace {

struct Row {
  const char* in;
  const char* out;
};

TEST(AddQuestionMarks, DocumentedExamples) {
  const Row rows[] = {
      {"what time is it.", "what time is it?"},
      {"What time is it", "What time is it?"},  // no sentence end, last piece
      {"Is it raining. I hope not.", "Is it raining? I hope not."},
      {"Can you help! Thanks.", "Can you help! Thanks."},  // "!" and not the last piece
      {"Are you kidding!", "Are you kidding!?"},
      {"How are you.", "How are you?"},
      {"How nice.", "How nice."},
      {"When.", "When."},  // no second word
      {"Isn't it late.", "Isn't it late?"},
      {"Isn\u2019t it late.", "Isn\u2019t it late."},  // the typographic apostrophe gives "isnt"
      {"Does it matter?", "Does it matter?"},
      {"Did 5 people come.", "Did 5 people come."},
      {"Who's there.", "Who's there."},
      {"version 2?5", "version 2.5"},
      {"1?2?3", "1.2.3"},
      {"   ", "   "},  // a white-space-only line keeps its characters
      {"  Hello there.  ", "Hello there."},
      {"What? Tell me. Why not", "What? Tell me. Why not?"},
  };
  for (const Row& row : rows) EXPECT_EQ(add_question_marks(row.in), row.out) << '"' << row.in << '"';
}

TEST(AddQuestionMarks, JudgesEachLineOnItsOwn) {
  const Row rows[] = {
      {"what time is it.\nIs it raining. I hope not.", "what time is it?\nIs it raining? I hope not."},
      {"Is it\nraining.", "Is it?\nraining."},  // a question cannot run across a line break
      {"why.\n\n  \nwho.\n", "why?\n\n  \nwho?\n"},
      {"who.\r\nwhy.", "who?\nwhy?"},  // "\r" is white space at the end of the first line
  };
  for (const Row& row : rows) EXPECT_EQ(add_question_marks(row.in), row.out) << row.in;
}

TEST(AddQuestionMarks, FirstWordsAreNormalised) {
  const Row rows[] = {
      {"\"What\" is that.", "\"What\" is that?"},  // quotes are dropped from the first word
      {"WHERE IS IT.", "WHERE IS IT?"},
      {"How, often.", "How, often?"},                  // "how," becomes "how", "often." becomes "often"
      {"Are\u00A0you there.", "Are\u00A0you there?"},  // any Unicode white space separates words
      {"Is ÉTÉ hot.", "Is ÉTÉ hot."},
      {"... what.", "... what?"},
  };
  for (const Row& row : rows) EXPECT_EQ(add_question_marks(row.in), row.out) << row.in;
}

}  // namespace
}  // namespace quillo::formatting

#include <string>

#include <gtest/gtest.h>

#include "formatting/formatting.hpp"

namespace quillo::formatting {
namespace {

struct Row {
  const char* in;
  const char* out;
};

TEST(RemoveFillers, DocumentedExamples) {
  const Row rows[] = {
      {"Um, I think so.", "I think so."},
      {"I, um, think so.", "I think so."},
      {"Well, um, I think so.", "Well, I think so."},  // next word capitalised, comma kept
      {"It's done. Uh, next thing.", "It's done. Next thing."},
      {"Uh... what", "What"},
      {"I went there um.", "I went there"},  // the filler's period goes with it
      {"It's done, um.", "It's done,"},
      {"So  um  yes", "So yes"},
      {"um uh hello", "Uh hello"},  // the word after a sentence-starting filler is kept as it is
      {"Umm, okay.", "Umm, okay."},
  };
  for (const Row& row : rows) EXPECT_EQ(remove_fillers(row.in), row.out) << row.in;
}

TEST(RemoveFillers, SpacingAndOtherWhiteSpace) {
  const Row rows[] = {
      {"", ""},
      {"   ", ""},
      {"  no   fillers here ", "no fillers here"},
      {"line one\nUM\ttwo", "line one\nUM\ttwo"},  // only U+0020 splits pieces
      {"Yes. UH, ßtraße", "Yes. SStraße"},         // full upper-case mapping of the first character
      {"He said, um, élan", "He said élan"},       // any lower-case letter counts
      {"He said, um, 5 things", "He said, 5 things"},
  };
  for (const Row& row : rows) EXPECT_EQ(remove_fillers(row.in), row.out) << '"' << row.in << '"';
}

TEST(ExpandInformalContractions, DocumentedExamples) {
  const Row rows[] = {
      {"I'm gonna go.", "I'm going to go."},
      {"Gonna do it", "Going to do it"},
      {"GONNA", "GOING TO"},
      {"I dunno.", "I don't know."},
      {"Dunno, maybe", "Don't know, maybe"},
      {"GoNNA", "Going to"},  // has lower-case letters, upper-case first letter
      {"gOnna", "going to"},
      {"wanna-be", "wanna-be"},
  };
  for (const Row& row : rows) EXPECT_EQ(expand_informal_contractions(row.in), row.out) << row.in;
}

TEST(ExpandInformalContractions, KeepsWhiteSpaceAndRejectsJoinedForms) {
  const Row rows[] = {
      {"we\tgotta\n\nkinda  go", "we\tgot to\n\nkind of  go"},
      {"LEMME see, GIMME!!", "LET ME see, GIVE ME!!"},
      {"sorta?\"", "sort of?\""},
      {"(gonna)", "(gonna)"},  // leading punctuation is not split off
      {"gonna's", "gonna's"},  // the apostrophe stays in the core
      {"ɡonna", "ɡonna"},      // U+0261 is no ASCII g
      {"", ""},
  };
  for (const Row& row : rows) EXPECT_EQ(expand_informal_contractions(row.in), row.out) << row.in;
}

}  // namespace
}  // namespace quillo::formatting

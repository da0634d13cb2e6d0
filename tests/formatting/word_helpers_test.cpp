/*
 * Checks the small text helpers that reduce a string to a comparison key, step through words and
 * lines, and inspect or change letter case. The cursors hold their position, so repeated calls
 * move forward until an empty result marks the end; all_words and all_lines drain them that way
 * into vectors that can be compared.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "formatting/detail.hpp"
#include "formatting/formatting.hpp"

namespace quillo::formatting {
namespace {

struct Row {
  const char* in;
  const char* out;
};

// The whole input becomes one key, and what is dropped leaves no gap: "my address" gives
// "myaddress" and "A+B" gives "ab".
TEST(NormalizeWord, KeepsLowerCasedAlphanumericsOnly) {
  const Row rows[] = {
      {"Hello,", "hello"},
      {"don't", "dont"},
      {"A+B", "ab"},
      {"3rd", "3rd"},
      {"ÉCOLE", "école"},        // accents stay
      {"İstanbul", "istanbul"},  // only the first character of the two-character mapping
      {"½", "½"},                // a Number category counts
      {"—", ""},
      {"...", ""},
      {"my address", "myaddress"},
      {"a\xFF"
       "b",
       "ab"},  // an ill-formed byte is dropped, the letters around it kept
  };
  for (const Row& row : rows) EXPECT_EQ(normalize_word(row.in), row.out) << row.in;
}

std::vector<std::string> all_words(std::string_view text) {
  detail::WordCursor words(text);
  std::vector<std::string> out;
  while (auto w = detail::first_normalized_word(words)) out.push_back(*w);
  return out;
}

std::vector<std::string> all_lines(std::string_view text) {
  detail::LineCursor lines(text);
  std::vector<std::string> out;
  while (auto l = detail::first_nonempty_line(lines)) out.push_back(*l);
  return out;
}

TEST(FirstNormalizedWord, SkipsWordsWithoutAlphanumericsAndEnds) {
  EXPECT_EQ(all_words("  ...  Hello, world"), (std::vector<std::string>{"hello", "world"}));
  EXPECT_EQ(all_words("-- !!"), std::vector<std::string>{});
  // No-break and ideographic spaces separate words just as tabs and plain spaces do.
  EXPECT_EQ(all_words("a\u00A0b\u3000c\td\n"), (std::vector<std::string>{"a", "b", "c", "d"}));

  detail::WordCursor words("one");
  EXPECT_EQ(detail::first_normalized_word(words), "one");
  EXPECT_EQ(detail::first_normalized_word(words), std::nullopt);
  EXPECT_EQ(detail::first_normalized_word(words), std::nullopt);  // stays used up
}

TEST(FirstNonemptyLine, TrimsAndSkipsBlankLines) {
  EXPECT_EQ(all_lines("\r\n   \n  alpha  \r\nbeta"), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(all_lines(""), std::vector<std::string>{});
  EXPECT_EQ(all_lines("x\n"), std::vector<std::string>{"x"});

  // The cursor itself: a final line feed starts no extra line; a lone CR stays in the line.
  detail::LineCursor lines("a\r\n\nb\rc\n");
  std::vector<std::string> raw;
  while (auto l = lines.next()) raw.emplace_back(*l);
  // Unlike first_nonempty_line, the cursor hands out the blank line, and a CR is cut when a line
  // feed follows it.
  EXPECT_EQ(raw, (std::vector<std::string>{"a", "", "b\rc"}));
}

// The result can have more characters than the input, as "ßig" shows, so swapping one character in
// place would not be enough.
TEST(CapitalizeFirst, UsesTheWholeUpperCaseMappingOfTheFirstCharacter) {
  const Row rows[] = {
      {"straße", "Straße"},  // only the first character changes
      {"ßig", "SSig"},       // the whole mapping
      {"éclair", "Éclair"}, {"hello world", "Hello world"}, {"1st", "1st"}, {"", ""},
  };
  for (const Row& row : rows) EXPECT_EQ(capitalize_first(row.in), row.out) << row.in;
}

// Positions are characters, not bytes: the two-byte "É" is skipped whole at the front and counts
// as a capital in second place.
TEST(HasInnerUppercase, IgnoresTheFirstCharacter) {
  const struct {
    const char* in;
    bool expected;
  } rows[] = {
      {"iPhone", true}, {"Hello", false}, {"H", false}, {"hELLO", true},
      {"", false},      {"Éa", false},    {"aÉ", true},
  };
  for (const auto& row : rows) EXPECT_EQ(has_inner_uppercase(row.in), row.expected) << row.in;
}

}  // namespace
}  // namespace quillo::formatting

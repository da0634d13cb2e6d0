// The shared text helpers, context terms and e-mail addresses.
#include <gtest/gtest.h>

#include "context/context.hpp"

namespace quillo::context {
namespace {

using Strings = std::vector<std::string>;

// The tests compare plain text functions with expected values, with no tree, fixture or state
// between calls. They cover line endings and byte limits, the conversion of UTF-16 offsets to byte
// offsets, the picking of name-like terms, and e-mail addresses. Lengths and limits are in bytes
// except where UTF-16 units are named, so many cases place a multi-byte character on the boundary.
TEST(TextHelpers, LineEndingsOffsetsAndLineCuts) {
  // The first carriage return stands alone and the second pairs with the line feed, so three
  // characters become two line feeds and not one or three.
  EXPECT_EQ(normalize_line_endings("a\r\r\nb"), "a\n\nb");
  EXPECT_EQ(normalize_line_endings("a\rb\r\nc\n"), "a\nb\nc\n");

  struct Offset {
    const char* name;
    std::string text;
    std::uint64_t units;
    ByteOffset expected;
  };
  // The flag tells whether the text was long enough for the requested units; if not, the offset is
  // the end of the text. In the emoji cases "a" takes one unit and the emoji two, so unit 2 falls
  // between its halves and is moved on to byte 5, after all four of its bytes.
  const Offset offsets[] = {
      {"empty text, one unit", "", 1, {false, 0}},
      {"zero units", "", 0, {true, 0}},
      {"past the end", "ab", 5, {false, 2}},
      {"exactly the end", "ab", 2, {true, 2}},
      {"after a two-byte character", "\xC3\xA9x", 1, {true, 2}},
      {"inside a surrogate pair lands after the emoji", "a\xF0\x9F\x98\x80z", 2, {true, 5}},
      {"after the emoji", "a\xF0\x9F\x98\x80z", 3, {true, 5}},
      {"after the emoji and one more", "a\xF0\x9F\x98\x80z", 4, {true, 6}},
  };
  for (const auto& c : offsets) EXPECT_EQ(utf16_to_byte_offset(c.text, c.units), c.expected) << c.name;
  EXPECT_EQ(utf16_length("a\xF0\x9F\x98\x80\xC3\xA9"), 4u);

  // Four bytes from the end falls on the second byte of the accented letter. The start moves back
  // to include the whole letter, so the result has 5 bytes, one over the limit, whereas the head
  // cut below stays under its limit.
  EXPECT_EQ(last_line_tail("h\xC3\xA9llo", 4), "\xC3\xA9llo");
  EXPECT_EQ(first_line_head("h\xC3\xA9llo", 2), "h");
  EXPECT_EQ(first_line_head("\xC3\xA9llo", 1), "");  // the limit is smaller than the first character
  EXPECT_EQ(last_line_tail("first\n  second line \r\n \n", 500), "second line");
  EXPECT_EQ(first_line_head("\n \n  first \nsecond", 200), "first");
  // Text without a non-blank line gives no result, unlike the empty string above, where a line was
  // found but its first character did not fit.
  EXPECT_EQ(last_line_tail(" \n\t\r\n", 500), std::nullopt);
  EXPECT_EQ(first_line_head("", 200), std::nullopt);
  EXPECT_EQ(truncate_bytes("a\xC3\xA9", 2), "a");
  EXPECT_EQ(truncate_bytes("abc", 10), "abc");
}

TEST(ContextTerms, ProperNamesAndMixedCaseWords) {
  struct Case {
    const char* name;
    std::string text;
    Strings terms;
  };
  // A capital counts as evidence of a name in mid-sentence, not after sentence punctuation or at
  // the opening. A mixed-case word gives its parts and then the whole, so "GitHub" yields three
  // terms, while the lone "i" of "iPhone" is too short to list.
  const Case cases[] = {
      {"names in mid-sentence, a camel-case word split and whole",
       "Meeting in Berlin about GitHub",
       {"Berlin", "Git", "Hub", "GitHub"}},
      {"after sentence punctuation only: no term", "We met. Berlin was cold! Paris? Rome: Oslo; Lima", {}},
      {"opening the text only: no term", "Berlin is big", {}},
      {"once in mid-sentence makes every occurrence a candidate", "Berlin is big. I love Berlin", {"Berlin"}},
      {"a new line after unpunctuated text is mid-sentence", "we talked\nBerlin was fine", {"Berlin"}},
      {"a new line after a full stop is not", "we talked.\nBerlin was fine", {}},
      {"3-letter acronyms out, 4-letter in", "see the NASA and FBI files", {"NASA"}},
      {"small first part dropped", "try iPhone and eBay today", {"Phone", "iPhone", "Bay", "eBay"}},
      {"stop words in titles", "Untitled - Google Chrome and Microsoft Edge", {}},
      {"case-only repeats listed once", "about GitHub and GITHUB", {"Git", "Hub", "GitHub"}},
      {"tokens of 51 bytes or more are never terms",
       "see " + std::string("Abcdefghij") + std::string(41, 'X'),
       {}},
      {"a hyphenated name", "ask Jean-Luc now", {"Jean-", "Luc", "Jean-Luc"}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_context_terms(c.text), c.terms) << c.name;

  std::string many;
  // The lower-case "x" puts each name in mid-sentence, and the running number keeps all 40
  // distinct, so the 30 checked below comes from the cap and not from duplicates.
  for (int i = 0; i < 40; ++i)
    many += " x Name" + std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i);
  EXPECT_EQ(extract_context_terms(many).size(), 30u);
}

TEST(EmailAddresses, TrimmedLowerCasedAndListedOnce) {
  struct Case {
    const char* name;
    std::string text;
    Strings addresses;
  };
  // Brackets and commas are trimmed from the ends but a final full stop is kept. A dot is required
  // after the @ and not directly behind it, so "x@localhost" and "y@.b" are refused.
  const Case cases[] = {
      {"angle brackets and a comma", "write to <A@b.co>, please", {"a@b.co"}},
      {"a full stop stays", "mail a@b.co.", {"a@b.co."}},
      {"case-only duplicates once", "Ann@Example.org and ann@example.ORG", {"ann@example.org"}},
      {"starting with @ or no dot after it", "@user x@localhost y@.b", {}},
      {"several in order", "b+tag@x.io, a_b@y.io", {"b+tag@x.io", "a_b@y.io"}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_email_addresses(c.text), c.addresses) << c.name;
}

}  // namespace
}  // namespace quillo::context

/*
 * Checks the UTF-8 helpers by table: each test feeds named rows to the functions and compares the
 * results with literals. Malformed input runs through the whole file. Decoding, counting,
 * sanitizing and full case mapping turn it into U+FFFD, while the splitting, trimming, truncating
 * and ASCII-only functions pass the bytes on unchanged. Where functions overlap, a row checks them
 * against each other, so a change to one that leaves its partner behind fails here. The tests
 * share no state, and SCOPED_TRACE puts the row's name into a failure.
 */
#include "text/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillo::text {
namespace {

TEST(TextDecode, IllFormedSequencesBecomeOneReplacementPerMaximalSubpart) {
  struct Case {
    const char* name;
    std::string input;
    std::u32string scalars;
  };
  // A sequence is replaced as a unit only as far as it could still have become valid. E2 82 is a
  // proper start, so both bytes give one U+FFFD; ED may not be followed by A0, so ED A0 80 gives
  // three, one per byte. The same rule makes F4 90 80 80 four, as F4 allows a second byte up to
  // 8F.
  const Case cases[] = {
      {"ascii", "ab", U"ab"},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", U"\u00E9\u20AC\U0001F600"},
      {"lone 0xFF", "\xFF", U"\uFFFD"},
      {"lone continuation byte", "a\x80z", U"a\uFFFDz"},
      {"truncated 3-byte sequence at the end", "a\xE2\x82", U"a\uFFFD"},
      {"truncated 4-byte sequence at the end", "\xF0\x9F\x98", U"\uFFFD"},
      {"breaking byte starts the next sequence",
       "\xE2\x82"
       "a",
       U"\uFFFDa"},
      {"surrogate encoded in UTF-8", "\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},
      {"overlong 2-byte", "\xC0\xAF", U"\uFFFD\uFFFD"},
      {"overlong 3-byte", "\xE0\x80\xAF", U"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"largest scalar", "\xF4\x8F\xBF\xBF", U"\U0010FFFF"},
      {"U+FFFD itself", "\xEF\xBF\xBD", U"\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.input), c.scalars);
    // Each replacement counts as one character, so the count must match the decoded length even
    // for malformed input.
    EXPECT_EQ(char_count(c.input), c.scalars.size());
    // Validity is derived from the expected scalars: a U+FFFD there means something was malformed.
    // The exception is the row whose input is a correctly encoded U+FFFD. A new valid row that
    // contains this character needs an exception too.
    const bool valid =
        c.scalars.find(replacement_character) == std::u32string::npos || c.input == "\xEF\xBF\xBD";
    EXPECT_EQ(is_valid_utf8(c.input), valid);
    const std::string clean = sanitize_utf8(c.input);
    EXPECT_TRUE(is_valid_utf8(clean));
    // Sanitizing must equal decoding and encoding again, so both have to split malformed input in
    // the same way.
    EXPECT_EQ(clean, encode(c.scalars));
    if (valid) {
      EXPECT_EQ(clean, c.input);
    }
  }
}

TEST(TextDecode, NeverReadsPastTheView) {
  // The view ends inside a well-formed character of the larger buffer.
  const std::string buffer = "x\xE2\x82\xAC";
  // The view holds 78 E2 82, and the AC that would complete the euro sign lies just behind it in
  // the buffer. A decoder that looked past the end would return U+20AC with length 3 instead of a
  // replacement with length 2.
  const std::string_view cut(buffer.data(), 3);
  EXPECT_EQ(decode_at(cut, 1).scalar, replacement_character);
  EXPECT_EQ(decode_at(cut, 1).length, 2u);
}

TEST(TextEncode, InvalidScalarsBecomeReplacement) {
  // A surrogate and a value above U+10FFFF have no UTF-8 form, so each comes out as EF BF BD; the
  // scalars around them are unaffected.
  EXPECT_EQ(encode(std::u32string{U'a', char32_t{0xD800}, char32_t{0x110000}, U'\U0001F600'}),
            "a\xEF\xBF\xBD\xEF\xBF\xBD\xF0\x9F\x98\x80");
}

TEST(TextCase, FullMappings) {
  struct Case {
    const char* name;
    std::string input;
    std::string lower;
    std::string upper;
  };
  // Lowering a sigma depends on its neighbours: in ΟΔΟΣΟΣ the first one has a letter after it and
  // becomes U+03C3, the last one ends the word and becomes U+03C2. Results can also grow in
  // characters, as ß becomes SS and İ becomes i plus U+0307.
  const Case cases[] = {
      {"ascii", "Hello World 42", "hello world 42", "HELLO WORLD 42"},
      {"final sigma", "ΟΔΟΣ", "οδο\u03C2", "ΟΔΟΣ"},
      {"sigma inside a word stays medial", "ΟΔΟΣΟΣ ΟΔΟΣ",
       "\u03BF\u03B4\u03BF\u03C3\u03BF\u03C2 \u03BF\u03B4\u03BF\u03C2", "ΟΔΟΣΟΣ ΟΔΟΣ"},
      {"sharp s expands upward", "straße", "straße", "STRASSE"},
      {"dotted capital I, root locale", "İ", "i\u0307", "İ"},
      {"mixed ascii and accents", "Àb É", "àb é", "ÀB É"},
      {"invalid bytes become U+FFFD", "A\xFF", "a\uFFFD", "A\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_lower(c.input), c.lower);
    EXPECT_EQ(to_upper(c.input), c.upper);
  }
}

TEST(TextCase, CharacterMappingsAreContextFree) {
  struct Case {
    const char* name;
    char32_t c;
    std::string lower;
    // The first scalar of the full mapping, for callers with room for just one: İ lowers to i and
    // loses U+0307, ß uppers to S instead of SS.
    char32_t lower_first;
    std::string upper;
    char32_t upper_first;
  };
  // With a single character there is no word to look at, so capital sigma gives the medial U+03C3.
  const Case cases[] = {
      {"ascii letter", U'Q', "q", U'q', "Q", U'Q'},
      {"ascii digit", U'7', "7", U'7', "7", U'7'},
      {"capital sigma alone", U'\u03A3', "\u03C3", U'\u03C3', "\u03A3", U'\u03A3'},
      {"dotted capital I", U'İ', "i\u0307", U'i', "İ", U'İ'},
      {"sharp s", U'ß', "ß", U'ß', "SS", U'S'},
      {"ligature ﬁ", U'ﬁ', "ﬁ", U'ﬁ', "FI", U'F'},
      {"astral Deseret", U'\U00010400', "\U00010428", U'\U00010428', "\U00010400", U'\U00010400'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lower_char(c.c), c.lower);
    EXPECT_EQ(lower_char_first(c.c), c.lower_first);
    EXPECT_EQ(upper_char(c.c), c.upper);
    EXPECT_EQ(upper_char_first(c.c), c.upper_first);
  }
}

TEST(TextCase, AsciiOnlyMappingsKeepOtherBytes) {
  EXPECT_EQ(ascii_lower("ÀB"), "Àb");
  // The byte FF stays as it is here, whereas to_upper would replace it with U+FFFD.
  EXPECT_EQ(ascii_upper("àb\xFF"), "àB\xFF");
  EXPECT_TRUE(equals_ascii_case_insensitive("Content-Type", "content-TYPE"));
  EXPECT_FALSE(equals_ascii_case_insensitive("À", "à"));
  EXPECT_FALSE(equals_ascii_case_insensitive("ab", "abc"));
}

TEST(TextProperties, UnicodeProperties) {
  struct Case {
    const char* name;
    char32_t c;
    bool alphabetic, numeric, uppercase, lowercase, whitespace;
  };
  // The properties are not exclusive: Ⅻ is alphabetic, numeric and uppercase at once, and 中 is
  // alphabetic without having a case. A value beyond U+10FFFF has none of them.
  const Case cases[] = {
      {"a", U'a', true, false, false, true, false},
      {"Z", U'Z', true, false, true, false, false},
      {"digit 5", U'5', false, true, false, false, false},
      {"vulgar fraction ½ (No)", U'½', false, true, false, false, false},
      {"roman numeral Ⅻ (Nl, also Alphabetic and Uppercase)", U'Ⅻ', true, true, true, false, false},
      {"Arabic-Indic digit (Nd)", U'\u0663', false, true, false, false, false},
      {"é", U'é', true, false, false, true, false},
      {"CJK ideograph", U'中', true, false, false, false, false},
      {"ordinal ª is Lowercase", U'ª', true, false, false, true, false},
      {"tab", U'\t', false, false, false, false, true},
      {"no-break space", U'\u00A0', false, false, false, false, true},
      {"ideographic space", U'\u3000', false, false, false, false, true},
      {"line separator", U'\u2028', false, false, false, false, true},
      {"next line", U'\u0085', false, false, false, false, true},
      {"zero width space is not White_Space", U'\u200B', false, false, false, false, false},
      {"punctuation", U'!', false, false, false, false, false},
      {"beyond U+10FFFF", char32_t{0x110000}, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_alphabetic(c.c), c.alphabetic);
    EXPECT_EQ(is_numeric(c.c), c.numeric);
    EXPECT_EQ(is_alphanumeric(c.c), c.alphabetic || c.numeric);
    EXPECT_EQ(is_uppercase(c.c), c.uppercase);
    EXPECT_EQ(is_lowercase(c.c), c.lowercase);
    EXPECT_EQ(is_whitespace(c.c), c.whitespace);
  }
}

TEST(TextWhitespace, SplitAndTrim) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string_view> pieces;
    std::string_view trimmed, trimmed_start, trimmed_end;
  };
  // White space is recognised by whole characters, not bytes. E3 80 before a space must not pass
  // for the start of U+3000, and in C2 A0 A0 the last byte is a stray one, so trimming from the
  // end must not take it for the end of a no-break space.
  const Case cases[] = {
      {"mixed separators", "  a\u00A0b\tc ", {"a", "b", "c"}, "a\u00A0b\tc", "a\u00A0b\tc ", "  a\u00A0b\tc"},
      {"empty", "", {}, "", "", ""},
      {"only white space", " \u3000\n", {}, "", "", ""},
      {"zero width space is part of a word",
       "a\u200Bb c",
       {"a\u200Bb", "c"},
       "a\u200Bb c",
       "a\u200Bb c",
       "a\u200Bb c"},
      {"ideographic space around", "\u3000語\u3000", {"語"}, "語", "語\u3000", "\u3000語"},
      {"invalid byte is not white space", " \xFF ", {"\xFF"}, "\xFF", "\xFF ", " \xFF"},
      {"truncated character before a space",
       "x\xE3\x80 ",
       {"x\xE3\x80"},
       "x\xE3\x80",
       "x\xE3\x80 ",
       "x\xE3\x80"},
      {"stray continuation after a no-break space",
       "a\xC2\xA0\xA0",
       {"a", "\xA0"},
       "a\xC2\xA0\xA0",
       "a\xC2\xA0\xA0",
       "a\xC2\xA0\xA0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_whitespace(c.input), c.pieces);
    EXPECT_EQ(trim(c.input), c.trimmed);
    EXPECT_EQ(trim_start(c.input), c.trimmed_start);
    EXPECT_EQ(trim_end(c.input), c.trimmed_end);
  }
}

TEST(TextBoundaries, NeverCutInsideACharacter) {
  struct Case {
    const char* name;
    std::string input;
    std::size_t max_bytes;
    std::string_view kept;
  };
  // Six bytes: two letters, then one 4-byte character, so a cut is allowed at 0, 1, 2 and 6.
  const std::string emoji = "ab\xF0\x9F\x98\x80";
  // In the last row each stray 80 is a character of its own, so a limit of 3 keeps a and two of
  // them. Stepping back over every continuation byte would lose them.
  const Case cases[] = {
      {"before a 4-byte char", emoji, 2, "ab"},
      {"1 byte into it", emoji, 3, "ab"},
      {"2 bytes into it", emoji, 4, "ab"},
      {"3 bytes into it", emoji, 5, "ab"},
      {"just after it", emoji, 6, emoji},
      {"past the end", emoji, 100, emoji},
      {"zero", emoji, 0, ""},
      {"inside a 2-byte char", "\xC3\xA9\xC3\xA9", 3, "\xC3\xA9"},
      {"between stray continuation bytes", "a\x80\x80\x80\x80", 3, "a\x80\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(truncate_at_char_boundary(c.input, c.max_bytes), c.kept);
    EXPECT_EQ(floor_char_boundary(c.input, c.max_bytes), c.kept.size());
  }
  EXPECT_TRUE(is_char_boundary(emoji, 0));
  EXPECT_TRUE(is_char_boundary(emoji, 6));
  // An offset past the end is no boundary, although floor_char_boundary accepts one and lowers it
  // to the size.
  EXPECT_FALSE(is_char_boundary(emoji, 7));
}

}  // namespace
}  // namespace quillo::text

/*
 * Checks the JSON layer from text to value and back: parsers of differing strictness, the writers,
 * the typed member readers and the decoder for a single string token. Most tests run a table of
 * rows and name the row in the trace, so a failure points to its case. Error texts are compared
 * together with their positions, since callers see both, and the two strict parsers must word a
 * refusal alike. The member readers share one parsed object whose numbers sit at or just past the
 * limits of the integer types.
 */
#include "json/json.hpp"
#include "json/read_options.hpp"
#include "json/string_token.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace quillo::json {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The value of a reader that must succeed.
template <class T>
T ok(const std::expected<T, std::string>& result) {
  // Reports the error as a failure but does not stop the test: the caller goes on with an empty
  // value, so later checks may fail as a consequence of this one. T must be default constructible.
  if (!result) {
    ADD_FAILURE() << result.error();
    return T{};
  }
  return *result;
}

TEST(JsonParseStrict, AcceptsOneValueWithWhiteSpaceAround) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Repeats count within one object only, so siblings and nested objects may use the same name.
  // The last row's names decode to a"b and a\b: they are different, and a check that confused the
  // escapes would refuse them.
  const Case cases[] = {
      {"spaces around an object", " {\"a\":1} "},
      {"tab, CR and LF around", "\t\r\n[1,2]\n"},
      {"scalar", "42"},
      {"same name in sibling objects", R"([{"a":1},{"a":2}])"},
      {"same name at different depths", R"({"a":{"a":1}})"},
      {"names that differ only after an escape", R"({"a\"b":1,"a\\b":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_strict(c.text);
    EXPECT_TRUE(parsed.has_value()) << parsed.error();
    // The library's own parser serves as the reference for the value; the strict reader may refuse
    // more text but must not read accepted text differently.
    EXPECT_EQ(*parsed, Json::parse(c.text));
  }
}

TEST(JsonParseStrict, RejectsWithAReasonAndAPosition) {
  struct Case {
    const char* name;
    std::string text;
    std::string reason;
  };
  // Positions are one-based, and a repeat is reported where the second name starts: in the first
  // row the opening quote of the second "type" is the 16th character. Rows with a NUL byte give
  // their length explicitly, because a string built from a plain literal would end at that byte.
  const Case cases[] = {
      {"repeated member", R"({"type":"Turn","type":"Turn"})",
       R"(duplicate member "type" at line 1, column 16)"},
      {"repeated member in a nested object", "{\"a\":[{\"x\":1,\n  \"x\":2}]}",
       R"(duplicate member "x" at line 2, column 3)"},
      {"repeated escaped name", R"({"q\"":1, "q\"":2})", R"(duplicate member "q\"" at line 1, column 11)"},
      {"trailing word", "{\"a\":1} x", "line 1, column 9"},
      {"second value", "{\"a\":1}{}", "line 1, column 8"},
      {"empty input", "", "line 1, column 1: syntax error while parsing value - unexpected end of input"},
      {"only white space", "  \n", "line 2"},
      {"byte order mark", "\xEF\xBB\xBF{}", "byte order mark"},
      {"invalid UTF-8 in a string", "[\"a\xFF\"]", "ill-formed UTF-8"},
      {"comment", "{} // note", "line 1"},
      {"trailing comma", "[1,]", "line 1, column 4"},
      {"number out of range", "[\n 1e999]", "number overflow parsing '1e999' at line 2, column 2"},
      {"NUL byte and more after the value", std::string("{}\0x", 4),
       "unexpected NUL byte after the value at line 1, column 3"},
      {"NUL byte at the end", std::string("[1] \0", 5),
       "unexpected NUL byte after the value at line 1, column 5"},
      {"NUL byte inside a string", std::string("[\"a\0\"]", 6), "control character U+0000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_strict(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_THAT(parsed.error(), HasSubstr(c.reason));
    // The library's exception prefix must be removed, so that callers get a plain sentence.
    EXPECT_FALSE(parsed.error().starts_with("[json.exception"));
    // The ordered reader has to refuse the same text with the same words, so callers may switch
    // between the two without a change in messages.
    const auto ordered = parse_strict_ordered(c.text);
    ASSERT_FALSE(ordered.has_value());
    EXPECT_EQ(ordered.error(), parsed.error());
  }
}

// `depth` arrays or objects, one inside the other.
std::string nested(std::size_t depth, bool objects) {
  // The innermost 0 is no level of its own: nested(2, false) gives [[0]], which counts as two.
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += objects ? "{\"a\":" : "[";
  text += "0";
  for (std::size_t i = 0; i < depth; ++i) text += objects ? "}" : "]";
  return text;
}

TEST(JsonNesting, EveryReaderStopsAtTheOneLimit) {
  using Reader = std::function<std::expected<void, std::string>(std::string_view)>;
  // Drops the value and keeps the error, because the readers return different JSON types and the
  // table needs one signature.
  const auto as_void = [](const auto& parsed) -> std::expected<void, std::string> {
    if (!parsed) return std::unexpected(parsed.error());
    return {};
  };
  const std::pair<const char*, Reader> readers[] = {
      {"strict", [&](std::string_view t) { return as_void(parse_strict(t)); }},
      {"ordered", [&](std::string_view t) { return as_void(parse_strict_ordered(t)); }},
      {"lenient", [&](std::string_view t) { return as_void(parse_lenient(t)); }},
      {"keeping repeats", [&](std::string_view t) { return as_void(parse_strict_keeping_repeats(t)); }},
  };
  for (const auto& [name, read] : readers) {
    for (const bool objects : {false, true}) {
      SCOPED_TRACE(std::string(name) + (objects ? " objects" : " arrays"));
      // The limit itself is still accepted; the first refusal comes one level deeper.
      EXPECT_TRUE(read(nested(max_depth, objects)).has_value());
      const auto one_more = read(nested(max_depth + 1, objects));
      ASSERT_FALSE(one_more.has_value());
      // The column is that of the opening bracket that goes too deep. 256 arrays take one
      // character each, so the next one stands at column 257. 256 objects take five characters
      // each, 1280 in all, so the next brace stands at 1281.
      EXPECT_EQ(one_more.error(), objects ? "nesting deeper than 256 levels at line 1, column 1281"
                                          : "nesting deeper than 256 levels at line 1, column 257");
      // Deep enough to overflow the stack of anything that recursed over it.
      EXPECT_THAT(read(nested(100'000, objects)).error(), HasSubstr("nesting deeper than 256 levels"));
    }
  }
}

// A wide object: repeats are found (also far apart, past the members searched one by one) and
// the members keep their order.
TEST(JsonWideObjects, RepeatsAreFoundAndOrderIsKept) {
  // Names count down from k999 to k0 while values count up from 0, so sorted order and written
  // order differ. A name and its value add up to 999, which is why k500 holds 499. The closing
  // brace is left off so that more members can be appended below.
  std::string text = "{";
  for (int i = 0; i < 1000; ++i)
    text += (i ? ",\"k" : "\"k") + std::to_string(999 - i) + "\":" + std::to_string(i);
  const auto ordered = ok(parse_strict_ordered(text + "}"));
  ASSERT_EQ(ordered.size(), 1000u);
  EXPECT_EQ(ordered.begin().key(), "k999");
  auto last = ordered.end();
  EXPECT_EQ((--last).key(), "k0");
  EXPECT_EQ(ordered.find("k500")->get<int>(), 499);
  // These names stand second, near the end and first, so a search that covered just the start or
  // just the recent members would miss one of them.
  for (const std::string repeat : {"k998", "k3", "k999"}) {
    SCOPED_TRACE(repeat);
    const auto refused = parse_strict_ordered(text + ",\"" + repeat + "\":0}");
    ASSERT_FALSE(refused.has_value());
    // The appended comma takes the column after the text and the name's opening quote the one
    // after that, hence size plus two.
    EXPECT_EQ(refused.error(),
              "duplicate member \"" + repeat + "\" at line 1, column " + std::to_string(text.size() + 2));
    EXPECT_EQ(parse_strict(text + ",\"" + repeat + "\":0}").error(), refused.error());
  }
  // Keeping repeats, a name is one more member wherever it stands.
  EXPECT_EQ(ok(parse_strict_keeping_repeats(text + ",\"k3\":0}")).size(), 1001u);
}

TEST(JsonReadOptions, MessagesAreBounded) {
  // The loop writes 99,999 zeros, and the array around them counts as a value too, which makes
  // exactly 100,000.
  std::string at_bound = "[";
  for (std::size_t i = 1; i < 100'000; ++i) at_bound += i > 1 ? ",0" : "0";
  EXPECT_TRUE(parse_strict_ordered(at_bound + "]", message_options).has_value());
  const auto over = parse_strict_ordered(at_bound + ",7]", message_options);
  ASSERT_FALSE(over.has_value());
  // The value that breaks the bound is the 7. It follows the added comma, so its column is the
  // length of the text plus two.
  EXPECT_EQ(over.error(), "more than 100000 values at line 1, column " + std::to_string(at_bound.size() + 2));
  EXPECT_TRUE(parse_strict(at_bound + ",7]").has_value()) << "no bound without the options";
}

// Damaged forms of a file holding a secret: the error says what and where, never the text.
TEST(JsonReadOptions, SecretFilesAreNeverQuoted) {
  const std::string secret = "SECRET-7d1f";
  // Each row breaks the text at a different point: cut off, a raw line feed, missing quotes, a
  // repeated name, a short escape and a number too large. The usual message for a repeat or an
  // overflow quotes the text, so here it must leave that out. The name has 11 characters, which
  // puts the second one's opening quote at column 18.
  const std::pair<std::string, std::string> damaged[] = {
      {"{\"refreshToken\":\"" + secret,
       "syntax error while parsing value - invalid string: missing closing quote"},
      {"{\"refreshToken\":\"" + secret + "\n\"}",
       "invalid string: control character U+000A (LF) must be escaped"},
      {"{\"refreshToken\":" + secret + "}", "syntax error while parsing value - invalid literal"},
      {"{\"" + secret + "\":1,\"" + secret + "\":2}", "duplicate member at line 1, column 18"},
      {"[\"" + secret + "\\u12\"]", "'\\u' must be followed by 4 hex digits"},
      {"[1e999]", "number overflow parsing at line 1, column 2"},
  };
  for (const auto& [text, reason] : damaged) {
    SCOPED_TRACE(text);
    const auto parsed = parse_strict(text, secret_file_options);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_THAT(parsed.error(), HasSubstr(reason));
    EXPECT_THAT(parsed.error(), Not(HasSubstr(secret)));
    // The number's text is withheld as well: without these options the message would read "parsing
    // '1e999'".
    EXPECT_THAT(parsed.error(), Not(HasSubstr("e999")));
    // The position stays in the message, since it helps to find the damage without showing the
    // content.
    EXPECT_THAT(parsed.error(), HasSubstr(" at line "));
  }
}

TEST(JsonParseLenient, LastRepeatedMemberWinsOverTheWholeLength) {
  // The later "b" replaces the earlier one as a whole. The two objects are not merged, so "c" is
  // gone from the result.
  EXPECT_EQ(ok(parse_lenient(R"({"a":1,"b":{"c":2},"a":3,"b":{"d":4}})")),
            Json::parse(R"({"a":3,"b":{"d":4}})"));
  // A byte order mark is skipped here, while the strict readers refuse it.
  EXPECT_EQ(ok(parse_lenient("\xEF\xBB\xBF{\"a\":1}")), Json::parse(R"({"a":1})"));
  // The length of 15 covers seven characters, the NUL byte and seven more. Reading must not stop
  // at the NUL and take the first object as the answer: it is reported at column 8.
  const auto after_nul = parse_lenient(std::string("{\"a\":1}\0{\"a\":2}", 15));
  ASSERT_FALSE(after_nul.has_value());
  EXPECT_EQ(after_nul.error(), "unexpected NUL byte after the value at line 1, column 8");
  EXPECT_FALSE(parse_lenient("{\"a\":1} x").has_value());
}

TEST(JsonParseKeepingRepeats, EveryOccurrenceStaysInOrderAndTheRestIsStrict) {
  // Repeats are kept at both depths, and writing the value gives the input back unchanged. The
  // size counts both "a" members.
  const auto value = ok(parse_strict_keeping_repeats(R"({"a":1,"b":{"c":2,"c":3},"a":[4]})"));
  EXPECT_EQ(dump_compact(value), R"({"a":1,"b":{"c":2,"c":3},"a":[4]})");
  EXPECT_EQ(value.size(), 3u);
  EXPECT_EQ(value.find("a")->get<int>(), 1) << "find gives the first";
  // Repeats are the one thing relaxed: a byte order mark, a trailing word and a NUL byte after the
  // value are still refused.
  EXPECT_FALSE(parse_strict_keeping_repeats("\xEF\xBB\xBF{}").has_value());
  EXPECT_FALSE(parse_strict_keeping_repeats("{} x").has_value());
  EXPECT_FALSE(parse_strict_keeping_repeats(std::string("{}\0", 3)).has_value());
}

TEST(JsonDump, OrderedKeepsMemberOrderAndBadUtf8IsReplaced) {
  const std::string text = R"({"z":1,"a":{"y":[true,null],"b":"é"}})";
  const auto ordered = parse_strict_ordered(text);
  ASSERT_TRUE(ordered.has_value()) << ordered.error();
  EXPECT_EQ(dump_compact(*ordered), text);
  // The plain type sorts members by name at each level, so the same text comes out as "a" before
  // "z". Use the ordered type where the written order matters.
  EXPECT_EQ(dump_compact(*parse_strict(text)), R"({"a":{"b":"é","y":[true,null]},"z":1})");
  EXPECT_EQ(dump_pretty(OrderedJson{{"b", 1}, {"a", {2}}}), "{\n  \"b\": 1,\n  \"a\": [\n    2\n  ]\n}");

  // Writing must not fail on ill-formed UTF-8. The bad byte becomes U+FFFD, written as the bytes
  // EF BF BD; in the next check a cut-off sequence of two bytes becomes a single such character.
  EXPECT_EQ(dump_compact(Json{{"k", "a\xFF"}}), "{\"k\":\"a\xEF\xBF\xBD\"}");
  EXPECT_EQ(dump_compact(OrderedJson("\xE2\x82")), "\"\xEF\xBF\xBD\"");
}

// The fixture every reader case reads from.
const Json& members() {
  // Parsed once, on first use, and shared as a constant. The pairs named max and over lie on both
  // sides of a limit: 4294967295 is the last 32-bit value and 4294967296 the first beyond it.
  // u64_over fits no integer type and is held as a double.
  static const Json value = *parse_strict(R"({
    "text": "hi", "flag": true, "nothing": null, "zero": 0, "five": 5,
    "u32_max": 4294967295, "u32_over": 4294967296, "u64_max": 18446744073709551615,
    "u64_over": 18446744073709551616, "minus_one": -1, "i64_min": -9223372036854775808,
    "float": 3600.0, "exponent": 1e3, "half": 0.5, "list": [], "object": {}
  })");
  return value;
}

TEST(JsonQuoteString, EscapesQuotesBackslashesAndControlBytesOnly) {
  struct Case {
    std::string input, quoted;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"say \"hi\" \\ /", R"("say \"hi\" \\ /")"},
      {std::string("\0x", 2), R"("\u0000x")"},
      {"\x01\b\t\n\x0b\f\r\x1b\x1f", R"("\u0001\b\t\n\u000b\f\r\u001b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"a\u2028b\u2029", "\"a\u2028b\u2029\""},
      {"caf\u00e9 \U0001F600", "\"caf\u00e9 \U0001F600\""},
      {"</script>", R"("</script>")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(quote_string(c.input), c.quoted);
    // Valid text reads back as itself.
    const auto back = parse_strict(c.quoted);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->get<std::string>(), c.input);
  }
  // Ill-formed bytes are written as they are, and appending adds to what is there.
  std::string out = "[";
  // These bytes form no valid UTF-8, yet they are copied as they stand, unlike in the dump
  // functions, which replace them. The "[" already in the buffer must survive.
  append_quoted_string(out, "\xff\xc3");
  EXPECT_EQ(out, "[\"\xff\xc3\"");
}

TEST(JsonReaders, IntegersAreWholeAndInRange) {
  struct Case {
    const char* key;
    std::string u32, u64, i64, f64;  // the value read, or the start of the error after the colon
  };
  // A number written with a fraction or an exponent is no integer, even if its value is whole:
  // 3600.0 and 1e3 are refused by the integer readers but read as doubles. The largest 64-bit
  // value reads as 18446744073709551616 there, because a double cannot hold it exactly and rounds
  // to the nearest one.
  const Case cases[] = {
      {"zero", "0", "0", "0", "0"},
      {"u32_max", "4294967295", "4294967295", "4294967295", "4294967295"},
      {"u32_over", "expected an unsigned 32-bit integer, found the number 4294967296", "4294967296",
       "4294967296", "4294967296"},
      {"u64_max", "expected an unsigned 32-bit integer", "18446744073709551615",
       "expected a signed 64-bit integer, found the number 18446744073709551615", "18446744073709551616"},
      {"u64_over", "expected an unsigned 32-bit integer",
       "expected an unsigned 64-bit integer, found the number 1.8446744073709552e+19",
       "expected a signed 64-bit integer", "18446744073709551616"},
      {"minus_one", "expected an unsigned 32-bit integer, found the number -1",
       "expected an unsigned 64-bit integer, found the number -1", "-1", "-1"},
      {"i64_min", "expected an unsigned 32-bit integer", "expected an unsigned 64-bit integer",
       "-9223372036854775808", "-9223372036854775808"},
      {"float", "expected an unsigned 32-bit integer, found the number 3600.0",
       "expected an unsigned 64-bit integer, found the number 3600.0",
       "expected a signed 64-bit integer, found the number 3600.0", "3600"},
      {"exponent", "expected an unsigned 32-bit integer",
       "expected an unsigned 64-bit integer, found the number 1000.0", "expected a signed 64-bit integer",
       "1000"},
      {"half", "expected an unsigned 32-bit integer", "expected an unsigned 64-bit integer",
       "expected a signed 64-bit integer", "0.5"},
      {"text", "expected an unsigned 32-bit integer, found a string",
       "expected an unsigned 64-bit integer, found a string",
       "expected a signed 64-bit integer, found a string", "expected a number, found a string"},
  };
  // Turns a result into text so that values and errors can share one table.
  const auto show = [](const auto& result) -> std::string {
    if (!result) return result.error();
    if constexpr (std::is_same_v<std::decay_t<decltype(*result)>, double>) {
      std::string s = std::to_string(*result);
      // to_string writes six decimals, so the trailing zeros go and then a bare point:
      // "3600.000000" becomes "3600." and then "3600", while "0.500000" becomes "0.5". The point
      // stops the first step from eating zeros of the whole part.
      s.erase(s.find_last_not_of('0') + 1);
      if (s.ends_with('.')) s.pop_back();
      return s;
    } else {
      return std::to_string(*result);
    }
  };
  const auto expect = [](const std::string& shown, const char* key, const std::string& wanted) {
    // A wanted text that begins with "expected" stands for an error and is compared as a
    // beginning, after the member's name, so rows may leave off the tail. Values must match in
    // full.
    if (wanted.starts_with("expected")) {
      EXPECT_THAT(shown, ::testing::StartsWith("member \"" + std::string(key) + "\": " + wanted));
    } else {
      EXPECT_EQ(shown, wanted);
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    expect(show(require_u32(members(), c.key)), c.key, c.u32);
    expect(show(require_u64(members(), c.key)), c.key, c.u64);
    expect(show(require_i64(members(), c.key)), c.key, c.i64);
    expect(show(require_f64(members(), c.key)), c.key, c.f64);
  }
  // Values built in code hold small numbers as signed integers: still unsigned when not negative.
  EXPECT_EQ(ok(require_u32(Json{{"n", 7}}, "n")), 7u);
}

TEST(JsonReaders, MissingNullAndWrongType) {
  EXPECT_EQ(ok(require_string(members(), "text")), "hi");
  EXPECT_EQ(ok(require_bool(members(), "flag")), true);
  EXPECT_EQ(ok(optional_string(members(), "text")), std::optional<std::string>("hi"));
  EXPECT_EQ(ok(optional_u64(members(), "five")), std::optional<std::uint64_t>(5));

  // For the optional readers a null member and an absent one are the same: both succeed with no
  // value. A member of the wrong type is still an error, as the table below shows.
  EXPECT_EQ(ok(optional_string(members(), "nothing")), std::nullopt);
  EXPECT_EQ(ok(optional_string(members(), "absent")), std::nullopt);
  EXPECT_EQ(ok(optional_bool(members(), "absent")), std::nullopt);
  EXPECT_EQ(ok(optional_f64(members(), "nothing")), std::nullopt);

  struct Case {
    const char* name;
    std::expected<void, std::string> outcome;
    std::string error;
  };
  // Throws away the type of the value, so that outcomes of different readers fit into one table. A
  // reader that succeeds by mistake shows up as an outcome with a value and fails the row.
  const auto error_of = [](const auto& result) -> std::expected<void, std::string> {
    if (result) return {};
    return std::unexpected(result.error());
  };
  // The required readers tell a missing member from a null one, each with its own text. If the
  // container is no object, the message speaks of the container and does not name the member.
  const Case cases[] = {
      {"optional string of a number", error_of(optional_string(members(), "five")),
       "member \"five\": expected a string, found the number 5"},
      {"required string missing", error_of(require_string(members(), "absent")),
       "member \"absent\" is missing"},
      {"required string null", error_of(require_string(members(), "nothing")),
       "member \"nothing\": expected a string, found null"},
      {"bool of a string", error_of(require_bool(members(), "text")),
       "member \"text\": expected a boolean, found a string"},
      {"optional bool of a number", error_of(optional_bool(members(), "zero")),
       "member \"zero\": expected a boolean, found the number 0"},
      {"u32 of a list", error_of(optional_u32(members(), "list")),
       "member \"list\": expected an unsigned 32-bit integer, found an array"},
      {"i64 of an object", error_of(optional_i64(members(), "object")),
       "member \"object\": expected a signed 64-bit integer, found an object"},
      {"string of true", error_of(require_string(members(), "flag")),
       "member \"flag\": expected a string, found true"},
      {"reading from a string", error_of(require_u64(Json("x"), "a")),
       "expected a JSON object, found a string"},
      {"reading from null", error_of(optional_string(Json(), "a")), "expected a JSON object, found null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.outcome.has_value());
    EXPECT_EQ(c.outcome.error(), c.error);
  }
  // Checks the success side, since the rows above reach the object check only through readers that
  // fail.
  EXPECT_TRUE(require_object(members()).has_value());
}

TEST(JsonStringToken, DecodesEscapesAndSaysWhatIsWrongAndWhere) {
  using Fault = StringTokenFault;
  // "at" is the byte offset where the opening quote should stand. A row with no decoded text
  // expects the fault at fault_at, also a byte offset in the whole text and counted from zero,
  // unlike the columns of the parsers.
  struct Case {
    const char* name;
    std::string text;
    std::size_t at;
    std::optional<std::string> decoded;  // nullopt: the fault below
    Fault fault = Fault::not_a_string;
    std::size_t fault_at = 0;
    Utf8 utf8 = Utf8::check;
  };
  const Case cases[] = {
      {"plain", R"("plain" rest)", 0, "plain"},
      {"inside a text", R"({"k":"v"})", 5, "v"},
      {"every named escape", R"("q\"b\\s\/\b\f\n\r\t")", 0, "q\"b\\s/\b\f\n\r\t"},
      {"\\u escapes", R"("\u00e9\u20AC")", 0, "\xc3\xa9\xe2\x82\xac"},
      {"a surrogate pair", R"("\ud83d\ude00")", 0, "\xf0\x9f\x98\x80"},
      {"UTF-8 as it stands", "\"gr\xc3\xbc\xc3\x9f\"", 0, "gr\xc3\xbc\xc3\x9f"},
      {"bytes kept when trusted", "\"a\xff\"", 0, "a\xff", Fault::not_a_string, 0, Utf8::trusted},
      {"no quote", "x", 0, std::nullopt, Fault::not_a_string, 0},
      {"past the end", R"("")", 2, std::nullopt, Fault::not_a_string, 2},
      {"no closing quote", R"("abc)", 0, std::nullopt, Fault::unterminated, 4},
      {"a control byte", "\"a\x01z\"", 0, std::nullopt, Fault::control_character, 2},
      {"a NUL byte", std::string("\"a\0z\"", 5), 0, std::nullopt, Fault::control_character, 2},
      {"not UTF-8: the run's start", "\"ok\\n\xff\xfe\"", 0, std::nullopt, Fault::invalid_utf8, 5},
      {"a backslash at the end", "\"ab\\", 0, std::nullopt, Fault::escape_at_end, 4},
      {"an unknown escape", R"("\q")", 0, std::nullopt, Fault::invalid_escape, 2},
      {"a short \\u at the end", R"("\u12)", 0, std::nullopt, Fault::short_hex, 5},
      {"a short \\u before the quote", R"("\u1")", 0, std::nullopt, Fault::short_hex, 4},
      {"a \\u that is no hex", R"("\u12x4")", 0, std::nullopt, Fault::invalid_hex, 5},
      {"a low surrogate alone", R"("a\udc00")", 0, std::nullopt, Fault::lone_low_surrogate, 2},
      {"a high surrogate alone", R"("\ud800x")", 0, std::nullopt, Fault::missing_low_surrogate, 7},
      {"a high surrogate before another escape", R"("\ud800\n")", 0, std::nullopt,
       Fault::missing_low_surrogate, 7},
      {"a high surrogate before no low one", R"("\ud800\u0041")", 0, std::nullopt,
       Fault::invalid_low_surrogate, 1},
      {"a short low half", R"("\ud800\u12")", 0, std::nullopt, Fault::short_hex, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer starts with old content to show that a successful read replaces it and does not
    // append.
    std::string out = "left over";
    const auto read = read_string_token(c.text, c.at, out, c.utf8);
    if (c.decoded) {
      ASSERT_TRUE(read.has_value()) << static_cast<int>(read.error().fault);
      EXPECT_EQ(out, *c.decoded);
      // The returned offset is the one just past the closing quote, where a caller goes on
      // reading. For the "v" token that starts at 5 it is 8, and the quote is at 7.
      EXPECT_EQ(c.text[*read - 1], '"');
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().fault, c.fault);
      EXPECT_EQ(read.error().at, c.fault_at);
    }
  }
}

}  // namespace
}  // namespace quillo::json

/*
 * Pins the text formats at both ends of the benchmark: corpus JSON read by parse_corpus and
 * read_corpus, and the results, numbers and token errors that are printed. On bad JSON the reader
 * yields one error string with a line and column, otherwise the list of cases. The writer tests
 * compare exact text, so a change in spacing, member order or number form fails them. The tests
 * share no state, and just the unreadable-file test goes to the file system.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "benchmark/benchmark.hpp"

namespace quillo::benchmark {
namespace {

// Lines and columns count from 1, and the reported place depends on the fault. A missing field is
// placed at the closing brace of its object (column 40 in the second row), a duplicate at the
// opening quote of the repeated key (column 14), a value of the wrong type at its first character,
// and a wrong element count at the closing bracket.
TEST(ReadCorpus, RefusesEveryRuleBreakWithItsPlace) {
  struct Row {
    const char* name;
    // Held as std::string because the nesting and long-integer rows are put together at run time.
    std::string text;
    std::string error;
  };
  // The nesting rows show where the limit falls. The outer array and object are levels 1 and 2 and
  // fill the first ten columns together with the key, so the 255th inner bracket opens level 257
  // at column 265. The row with 100,000 brackets stops at that same column, so the refusal comes
  // long before the input ends. Ignored members are still checked for nesting, number range and
  // repeated names. The score row uses 2147483648, one more than an i32 can hold.
  const std::vector<Row> rows = {
      {"missing turns",
       "[\n  {\n    \"id\": \"a\",\n    \"category\": \"c\",\n    \"expected_text\": \"x\"\n  }\n]",
       "missing field `turns` at line 6 column 3"},
      {"missing id and turns names id", R"([{"category": "c", "expected_text": "x"}])",
       "missing field `id` at line 1 column 40"},
      {"duplicate key", R"([{"id": "a", "id": "b"}])", "duplicate field `id` at line 1 column 14"},
      {"ignored member given twice", R"([{"notes": 1, "notes": {}}])",
       "duplicate field `notes` at line 1 column 15"},
      {"byte-order mark", "\xEF\xBB\xBF[]", "expected value at line 1 column 1"},
      {"top-level object", R"({"id": "a"})", "invalid type: map, expected a sequence at line 1 column 1"},
      {"fractional pause", R"([{"id":"a","category":"c","turns":[{"text":"t","pause_after_ms":250.0}]}])",
       "invalid type: floating point `250.0`, expected u64 at line 1 column 65"},
      {"negative pause", R"([{"id":"a","category":"c","turns":[{"text":"t","pause_after_ms":-1}]}])",
       "invalid value: integer `-1`, expected u64 at line 1 column 65"},
      {"null language", R"([{"id":"a","category":"c","turns":[],"context":{"language":null}}])",
       "invalid type: null, expected a string at line 1 column 60"},
      {"snippet without replacement",
       R"([{"id":"a","category":"c","turns":[],"context":{"snippets":[{"id":1,"trigger":"t"}]}}])",
       "missing field `replacement` at line 1 column 82"},
      {"ten-element positional case", R"([["a","c","",[],{},"x","",0,"",9]])",
       "invalid length 10, expected struct TestCase with 9 elements at line 1 column 33"},
      {"short positional turn list", R"([{"id":"a","category":"c","turns":[[]],"expected_text":"x"}])",
       "invalid length 0, expected struct Turn with 2 elements at line 1 column 37"},
      {"turn of the wrong type", R"([{"id":"a","category":"c","turns":["t"],"expected_text":"x"}])",
       "invalid type: string \"t\", expected struct Turn at line 1 column 36"},
      {"trailing text", "[] x", "trailing characters at line 1 column 4"},
      {"score out of range",
       R"([{"id":"a","category":"c","turns":[],"expected_text":"x","expected_score":2147483648}])",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 75"},
      {"nesting past the limit in an ignored member",
       "[{\"notes\":" + std::string(255, '[') + std::string(255, ']') + "}]",
       "nesting deeper than 256 levels at line 1 column 265"},
      {"number out of double range in an ignored member",
       R"([{"id":"a","category":"c","turns":[],"expected_text":"x","note":1e999}])",
       "number out of range at line 1 column 65"},
      {"integer out of double range in an ignored member",
       "[{\"id\":\"a\",\"notes\":[-1" + std::string(400, '0') + "]}]",
       "number out of range at line 1 column 21"},
      {"nesting that would overflow the stack", "[{\"notes\":" + std::string(100'000, '[') + "}]",
       "nesting deeper than 256 levels at line 1 column 265"},
  };
  for (const auto& row : rows) {
    auto result = parse_corpus(row.text);
    // The assertion has to stop the test here, since a result that holds a value has no error to
    // compare on the next line.
    ASSERT_FALSE(result.has_value()) << row.name;
    EXPECT_EQ(result.error(), row.error) << row.name;
  }
}

// Covers what the reader must let through, so that tightening a refusal does not also reject valid
// corpora.
TEST(ReadCorpus, AcceptsDefaultsNullPresetUnknownMembersAndPositionalRecords) {
  EXPECT_EQ(parse_corpus(" [ ] \n")->size(), 0u);

  // Repeated keys are accepted inside ignored values, as in "deep" and "x" here, though a repeat
  // among a case's own members is refused. A number too small for a double, 1e-999, passes, and so
  // does 0.01e310, which looks too large but equals 1e308. Cases, turns and snippets may also be
  // arrays: the third case stops after six elements and the rest take their defaults.
  auto cases = parse_corpus(R"([
    {"id": "min", "category": "c", "turns": [{"text": "hi"}], "expected_text": "Hi"},
    {"id": "full", "category": "c", "turns": [["a", 5]], "expected_text": "A", "expected_score": -3,
     "notes": {"deep": [1, {"x": null, "x": 2}], "deep": 3, "tiny": 1e-999, "large": [1.7e308, 0.01e310]},
     "history": [{"k": 1, "k": 2}],
     "context": {"style_preset": null, "snippets": [[7, "sig", "Best"]]}},
    ["pos", "c", "", [], {"language": "fr", "vocabulary": ["K8s"]}, "x"]
  ])");
  ASSERT_TRUE(cases.has_value()) << cases.error();
  // Guards the indexing below, which is unchecked.
  ASSERT_EQ(cases->size(), 3u);
  const TestCase& min = (*cases)[0];
  EXPECT_EQ(min.turns, (std::vector<Turn>{{"hi", 0}}));
  EXPECT_EQ(min.context, TestContext{});
  EXPECT_EQ(min.expected_route, "");
  EXPECT_EQ(min.difficulty, "");
  EXPECT_EQ(min.description, "");
  EXPECT_EQ(min.expected_score, 0);
  const TestCase& full = (*cases)[1];
  EXPECT_EQ(full.expected_score, -3);
  EXPECT_EQ(full.turns, (std::vector<Turn>{{"a", 5}}));
  EXPECT_FALSE(full.context.style_preset.has_value());
  // The snippet array gave three elements, so the fourth member takes its default, true.
  EXPECT_EQ(full.context.snippets, (std::vector<CorpusSnippet>{{7, "sig", "Best", true}}));
  EXPECT_EQ((*cases)[2].context.language, "fr");
  EXPECT_EQ((*cases)[2].context.vocabulary, std::vector<std::string>{"K8s"});
  EXPECT_EQ((*cases)[2].expected_text, "x");
}

TEST(ReadCorpus, NamesTheFileWhenItCannotBeRead) {
  auto missing = read_corpus("/nonexistent-root");
  ASSERT_FALSE(missing.has_value());
  // The message carries the bare file name and not the root that was passed in, followed by the
  // system's error text and number.
  EXPECT_EQ(missing.error(), "corpus.json: No such file or directory (os error 2)");
}

// The strings hold a control character, a non-ASCII letter, quotes and a backslash, to exercise
// escaping. Fields not set here keep their defaults, which the expected text prints as zeros,
// false and empty values.
CaseResult sample_result() {
  CaseResult r;
  r.id = "q\u001f\u00e9";
  r.category = "b";
  r.description = "d \"x\"\\";
  r.wer = 0.1;
  r.route = "deterministic";
  return r;
}

// Each value is picked for a formatting rule: NAN becomes null, 100.0 keeps its fraction, and 1e16
// and 1e-7 take exponent form.
TEST(ResultsFile, WritesTheFixedLayoutByteForByte) {
  BenchmarkResults results;
  results.timestamp = "1700000000";
  results.commit = "abc1234";
  results.totals = {
      .total = 3, .successful = 2, .errors = 1, .matches = 2, .match_pct = 100.0, .avg_wer = NAN};
  // Inserted out of order on purpose: the output must list A, a, b, which is byte order with
  // capitals first.
  results.categories["b"] = {.total = 1, .match_pct = 1e16, .avg_wer = 1e-7};
  results.categories["A"] = {};
  results.categories["a"] = {};
  // The second result adds an error, a diagnosis and a reason. The expected text has "error" and
  // "diagnosis" for this one alone, while "reasons" appears in both, as [] when empty.
  CaseResult failed = sample_result();
  failed.id = "e";
  failed.error = "Read: gone";
  failed.diagnosis = {"ERROR_STT: Unknown STT error"};
  failed.score = -2;
  failed.reasons = {"r1"};
  results.results = {sample_result(), failed};

  const std::string expected = R"({
  "timestamp": "1700000000",
  "commit": "abc1234",
  "total": 3,
  "successful": 2,
  "errors": 1,
  "matches": 2,
  "match_pct": 100.0,
  "avg_wer": null,
  "avg_stt_ms": 0,
  "avg_pipeline_us": 0,
  "categories": {
    "A": {
      "total": 0,
      "matches": 0,
      "match_pct": 0.0,
      "avg_wer": 0.0,
      "avg_stt_ms": 0,
      "errors": 0
    },
    "a": {
      "total": 0,
      "matches": 0,
      "match_pct": 0.0,
      "avg_wer": 0.0,
      "avg_stt_ms": 0,
      "errors": 0
    },
    "b": {
      "total": 1,
      "matches": 0,
      "match_pct": 1e16,
      "avg_wer": 1e-7,
      "avg_stt_ms": 0,
      "errors": 0
    }
  },
  "results": [
    {
      "id": "q\u001fé",
      "category": "b",
      "description": "d \"x\"\\",
      "stt_output": "",
      "pipeline_output": "",
      "expected_text": "",
      "text_match": false,
      "wer": 0.1,
      "stt_latency_ms": 0,
      "pipeline_us": 0,
      "score": 0,
      "reasons": [],
      "route": "deterministic",
      "turn_count": 0
    },
    {
      "id": "e",
      "category": "b",
      "description": "d \"x\"\\",
      "stt_output": "",
      "pipeline_output": "",
      "expected_text": "",
      "text_match": false,
      "wer": 0.1,
      "stt_latency_ms": 0,
      "pipeline_us": 0,
      "score": -2,
      "reasons": [
        "r1"
      ],
      "route": "deterministic",
      "turn_count": 0,
      "error": "Read: gone",
      "diagnosis": [
        "ERROR_STT: Unknown STT error"
      ]
    }
  ]
})";
  EXPECT_EQ(results_json(results), expected);

  BenchmarkResults empty;
  // Empty containers stay on one line, and the text ends at the closing brace with no newline.
  EXPECT_TRUE(results_json(empty).ends_with("  \"categories\": {},\n  \"results\": []\n}"));
}

// The rows bracket the switch between plain and exponent form: 9999999999999998.0 is plain and
// 1e16 is not, 0.00001 is plain and 2.5e-6 is not. Whole numbers keep ".0", negative zero keeps
// its sign, and values JSON cannot express become null.
TEST(ResultsFile, NumbersReadBackInTheirShortestForm) {
  const std::vector<std::pair<double, std::string>> rows = {
      {100.0, "100.0"},
      {0.1, "0.1"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {16.666666666666664, "16.666666666666664"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e-5, "0.00001"},
      {1e-7, "1e-7"},
      {2.5e-6, "2.5e-6"},
      {INFINITY, "null"},
      {NAN, "null"},
      {200.0, "200.0"},
      {33.33333333333333, "33.33333333333333"},
  };
  for (const auto& [value, text] : rows) EXPECT_EQ(format_json_number(value), text) << text;
}

// An absent status prints as None and a present one as Some(401). The newline in the message must
// come out as a backslash and an n, which keeps the error on one console line.
TEST(TokenRequestErrorForm, PrintsStatusAndEscapedMessage) {
  EXPECT_EQ(format_token_request_error({"Unauthorized \"x\"\n", 401}),
            R"(TokenRequestError { status: Some(401), message: "Unauthorized \"x\"\n" })");
  EXPECT_EQ(format_token_request_error({"Token request timed out after 30 s", std::nullopt}),
            R"(TokenRequestError { status: None, message: "Token request timed out after 30 s" })");
}

}  // namespace
}  // namespace quillo::benchmark

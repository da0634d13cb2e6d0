/*
 * Checks the steps that turn one recognised text into a scored and printed benchmark result,
 * mostly by calling the functions directly with hand-made input. The order follows a case: word
 * error rate and diagnosis, the local text pipeline, speech failures, console lines, the web
 * formatter, and finally the summary over many results. Expected texts are compared in full in
 * most places, so wording, order and column widths are part of what is fixed. Tests that need
 * files use temporary folders named after the process id, and the formatter test talks to a
 * scripted web double.
 */
#include <unistd.h>

#include <fstream>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "benchmark/benchmark.hpp"
#include "formatting/transcript.hpp"
#include "json/json.hpp"
#include "support/web_double.hpp"

namespace quillo::benchmark {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(Scoring, WordErrorRatesCheckedByHand) {
  struct Row {
    std::string reference, hypothesis;
    double wer;
  };
  // The rate is word edits divided by reference words, times 100. Two extra words against four
  // give 50, and two against one give 200, so there is no cap at 100. With an empty reference
  // there is nothing to divide by: the result is 0 if both sides are empty and 100 otherwise. Case
  // and punctuation do not count.
  const std::vector<Row> rows = {
      {"the quick brown fox", "the quick fox", 25.0},
      {"meet me at noon", "meet me at the noon today", 50.0},
      {"yes", "yes yes yes", 200.0},
      {"Don't stop.", "dont stop", 0.0},
      {"", "", 0.0},
      {"", "x", 100.0},
      {"a b c d", "", 100.0},
      {"please send the report by friday", "please send a report by friday", 16.666666666666664},
  };
  for (const auto& row : rows) {
    // Exact equality on purpose: the last row pins the rounding of 1/6 * 100, which the end-to-end
    // test also compares exactly.
    EXPECT_EQ(word_error_rate(row.reference, row.hypothesis), row.wer)
        << row.reference << " / " << row.hypothesis;
  }
  // The number has to reach the JSON file with its full digits, not rounded for display.
  EXPECT_EQ(format_json_number(word_error_rate(rows.back().reference, rows.back().hypothesis)),
            "16.666666666666664");
  // Lower-casing works on Unicode and looks at the position: the capital sigma at the end of the
  // word becomes the final form U+03C2, not U+03C3.
  EXPECT_EQ(wer_words("\u039F\u0394\u039F\u03A3"), std::vector<std::string>{"\u03BF\u03B4\u03BF\u03C2"});
  // Hyphens and apostrophes are removed without splitting, so "Well-known" counts as one word.
  EXPECT_EQ(wer_words("Well-known, isn't it?"), (std::vector<std::string>{"wellknown", "isnt", "it"}));
}

TEST(Scoring, DiagnosesInKindOrder) {
  struct Row {
    const char* name;
    std::string expected, output, reference, hypothesis;
    int score, expected_score;
    // An empty expected_route means that the route is not checked. An expected_score of 0 is a
    // real expectation, as the rows with a score of 3 show.
    std::string route, expected_route;
    std::vector<std::string> diagnosis;
  };
  // In the last row the words are compared by position: "yes" against "no" and "ok" against
  // nothing make 2 mismatches, and 4 words against 3 make a count difference of 1. Two missing
  // periods are reported although a single one is let through, while one missing question mark is
  // enough. STT_EMPTY stands alone, without word mismatches beside it. UNKNOWN appears only when
  // no other finding does, so a score mismatch is enough to suppress it.
  const std::vector<Row> rows = {
      {"missing period and lower first letter",
       "Hello there.",
       "hello there",
       "hello there",
       "hello there",
       0,
       0,
       "deterministic",
       "",
       {"FORMAT_ONLY: words match but formatting (newlines/punctuation/casing) differs",
        "CASE_DIFF: 1 words have different capitalization"}},
      {"extra final line break",
       "One line.",
       "One line.\n",
       "one line",
       "one line",
       0,
       0,
       "deterministic",
       "",
       {"NEWLINE_DIFF: expected 0 newlines, got 1",
        "FORMAT_ONLY: words match but formatting (newlines/punctuation/casing) differs"}},
      {"empty recognition",
       "Four words are here.",
       "",
       "four words are here",
       "",
       0,
       0,
       "deterministic",
       "",
       {"STT_EMPTY: AAI returned empty transcript"}},  // one period less is tolerated
      {"score only, text matches",
       "Same.",
       "Same.",
       "same",
       "same",
       3,
       0,
       "deterministic",
       "",
       {"SCORE_MISMATCH: expected 0, got 3"}},
      {"score mismatch and a text mismatch get no UNKNOWN",
       "A b.",
       "A c.",
       "a b",
       "a b",
       3,
       0,
       "llm",
       "deterministic",
       {"SCORE_MISMATCH: expected 0, got 3", "ROUTE_MISMATCH: expected deterministic, got llm"}},
      {"nothing specific",
       "A b.",
       "A c.",
       "a b",
       "a b",
       0,
       0,
       "deterministic",
       "",
       {"UNKNOWN: output differs but no specific diagnosis matched"}},
      {"speech words and marks",
       "Is it? Yes.. ok",
       "is it yes",
       "is it yes ok",
       "is it no",
       0,
       0,
       "deterministic",
       "deterministic",
       {"STT_ERROR: 2 word mismatches, 1 word count diff (expected 4 words, got 3)",
        "QMARK_DIFF: expected 1 question marks, got 0", "PERIOD_DIFF: expected 2 periods, got 0"}},
  };
  for (const auto& r : rows) {
    // Whole lists are compared, so an extra finding or a different order fails as well as a
    // missing one.
    EXPECT_EQ(diagnose_case(r.expected, r.output, r.reference, r.hypothesis, r.score, r.expected_score,
                            r.route, r.expected_route),
              r.diagnosis)
        << r.name;
  }
  EXPECT_EQ(line_diff("Hello there.", "hello there"),
            (std::vector<std::string>{"L1: expected Hello there.", "L1:   actual hello there"}));
  // The final line break opens a second, empty line. The side without that line shows <missing>,
  // and the closing count line appears because 1 and 2 differ.
  EXPECT_EQ(
      line_diff("One line.", "One line.\n"),
      (std::vector<std::string>{"L2: expected <missing>", "L2:   actual ", "Line count: expected 1 got 2"}));
  // Lines are split at "\n" only, so the carriage return stays part of the first line and makes it
  // differ. The equal second line is left out, and equal counts give no count line.
  EXPECT_EQ(line_diff("a\r\nb", "a\nb"), (std::vector<std::string>{"L1: expected a\r", "L1:   actual a"}));
}

TEST(LocalPipeline, EnglishRuleSnippetsAndStyles) {
  // A context without a language gets the English rules, and so does "auto". The comparison is
  // exact: "EN" is treated like a foreign language and leaves the text alone.
  TestContext english;
  TestContext french{.language = "fr"};
  TestContext upper{.language = "EN"};
  const std::string text = "what is gonna happen";
  EXPECT_EQ(run_local_pipeline(text, english, {}).text, "what is going to happen?");
  EXPECT_EQ(run_local_pipeline(text, TestContext{.language = "auto"}, {}).text, "what is going to happen?");
  EXPECT_EQ(run_local_pipeline(text, french, {}).text, text);
  EXPECT_EQ(run_local_pipeline(text, upper, {}).text, text);

  TestContext casual{.style_preset = "casual"};
  EXPECT_EQ(run_local_pipeline("See you there.", casual, {}).text, "See you there");
  // The casual style drops a final period, yet the one in "Cheers." survives: the period drop must
  // not reach text that comes from a snippet.
  casual.snippets = {{1, "my sig", "Cheers.", true}};
  EXPECT_EQ(run_local_pipeline("Bye my sig", casual, {}).text, "Bye Cheers.");
  // Preset names are matched with their case, so "Casual" has no effect.
  EXPECT_EQ(run_local_pipeline("See you there.", TestContext{.style_preset = "Casual"}, {}).text,
            "See you there.");
  // Dashes at the start go together with the space after them. Between spaces only the dash goes
  // and both spaces stay, giving "a  b". A dash between two letters is kept, as is the space at
  // the end.
  EXPECT_EQ(formatting::clean_dashes("\u2014\u2013 a \u2014 b \u2013 c\u2014d "), "a  b  c\u2014d ");
}

TEST(CaseEvaluation, ClassifiesSpeechFailuresByTheFirstMatch) {
  // Several patterns can fit one text, and the order of the checks decides. "connect_streaming:
  // token expired" counts as an expired token and not as a failed connection, so expiry has to be
  // tested before the connection prefix. Text that fits no pattern falls back to ERROR_STT.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"STT error: Too many concurrent sessions", "ERROR_CONCURRENT: Too many concurrent AAI sessions"},
      {"connect_streaming: token expired", "ERROR_TOKEN_EXPIRED: AAI token expired mid-batch"},
      {"STT error: Signature has expired", "ERROR_TOKEN_EXPIRED: AAI token expired mid-batch"},
      {"STT error: code 3007", "ERROR_RATE_EXCEEDED: Audio sent faster than real-time (AAI 3007)"},
      {"connect_streaming: Unknown provider: x", "ERROR_CONNECT: Failed to establish WebSocket connection"},
      {"Read: /x.wav: No such file or directory (os error 2)", "ERROR_STT: Unknown STT error"},
  };
  for (const auto& [error, line] : rows) EXPECT_EQ(classify_stt_error(error), line) << error;
}

// A missing recording is an unknown speech failure whatever the case's id says; the record and
// the console name the recording beside the failure's text.
TEST(CaseEvaluation, AMissingRecordingIsClassifiedWithoutItsPath) {
  const auto folder = std::filesystem::temp_directory_path() / ("quillo-eval-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  runtime::Runtime rt;
  CapturingConsole console;
  // Each id holds words that the classifier looks for. If the file path were part of the
  // classified text, "code-3007" would come out as ERROR_RATE_EXCEEDED.
  for (const std::string id : {"expired-token", "code-3007", "concurrent sessions", "connect_streaming"}) {
    SCOPED_TRACE(id);
    // The token is empty and no service address is set, which is enough because reading the
    // recording fails before they matter.
    CaseTask task{.test_case = TestCase{.id = id, .category = "c"},
                  .total = 1,
                  .token = std::make_shared<const stt::TokenResponse>(),
                  .recordings = std::make_shared<const std::filesystem::path>(folder),
                  .semaphore = std::make_shared<runtime::Semaphore>(1),
                  .console = &console};
    const CaseResult r = rt.block_on(run_case(std::move(task)));
    EXPECT_EQ(r.diagnosis, std::vector<std::string>{"ERROR_STT: Unknown STT error"});
    const std::string path = (folder / (id + ".wav")).string();
    EXPECT_EQ(r.error, "Read: No such file or directory (os error 2) [" + path + "]");
  }
  EXPECT_THAT(console.text(), HasSubstr("ERROR: Read: No such file or directory (os error 2) [" +
                                        (folder / "connect_streaming.wav").string() + "]\n"));
  std::filesystem::remove_all(folder);
}

TEST(CaseEvaluation, ConsoleLinesCountCodePointsAndCutDetailsOnABoundary) {
  // The id column is 35 characters wide. This id has 8 code points, hence 27 spaces; counting its
  // 13 bytes would give only 22 and shift the rest of the line.
  CaseResult r{.id = "na\u00efve-\u65e5\u672c",
               .wer = 0.0,
               .stt_latency_ms = 42,
               .pipeline_us = 7,
               .score = 3,
               .route = "deterministic"};
  r.text_match = true;
  // The position counts from zero and is printed from one, padded to three places: 4 becomes "
  // 5". A matching case without findings prints this single line.
  EXPECT_EQ(case_console_lines(r, 4, 41),
            "[  5/41] \u2713 na\u00efve-\u65e5\u672c" + std::string(27, ' ') +
                " WER:  0.0% STT:  42ms pipe:  7\u03bcs score: 3 deterministic\n");

  r.text_match = false;
  r.wer = 100.0;
  r.diagnosis = {"UNKNOWN: x"};
  r.expected_text = std::string(150, 'e');
  // 98 bytes plus 3 make 101, one over the limit of 100. The cut must not split the character, so
  // it is dropped whole and 98 bytes remain.
  r.stt_output = std::string(98, 's') + "\u65e5";  // the 3-byte character crosses byte 100
  r.pipeline_output = "p";
  EXPECT_EQ(case_console_lines(r, 0, 1), "[  1/1] \u2717 na\u00efve-\u65e5\u672c" + std::string(27, ' ') +
                                             " WER:100.0% STT:  42ms pipe:  7\u03bcs score: 3 deterministic\n"
                                             "       \u2192 UNKNOWN: x\n"
                                             "       Expected: " +
                                             std::string(100, 'e') +
                                             "\n"
                                             "       STT out:  " +
                                             std::string(98, 's') +
                                             "\n"
                                             "       Pipeline: p\n");

  // An errored case shows its error in place of the rate, times, score and route, since those were
  // not measured.
  CaseResult failed{.id = "x", .wer = 100.0, .route = "error", .error = "Read: gone"};
  EXPECT_EQ(case_console_lines(failed, 9, 10),
            "[ 10/10] \u2717 x" + std::string(34, ' ') + " ERROR: Read: gone\n");
}

// Score, reasons and the 2 s limit are the same for each call, so the outcomes below differ only
// through the scripted answer and the runtime used.
runtime::Task<std::expected<std::string, std::string>> format_call(std::string api) {
  return llm_format(std::move(api), "jwt", "text \"q\"", 7, {"long", "lists"}, 2s);
}

TEST(CaseEvaluation, WebServiceFormatterOutcomes) {
  test::WebDouble web;
  // One answer per call, used in this order. The unknown key "extra" is ignored, but a repeated
  // "result" key counts as a parse failure. The last answer comes 100 ms after the limit.
  web.script("POST", "/dictation/format",
             {test::Answer::json(200, R"({"result":"Better.","extra":1})"),
              test::Answer::json(200, R"({"result":"x","rejected":true})"), test::Answer::text(500, "boom"),
              test::Answer::json(200, R"({"result":"a","result":"b"})"),
              test::Answer::json(200, R"({"result":"late"})").after(2100ms)});
  runtime::Runtime rt;
  EXPECT_EQ(rt.block_on(format_call(web.base_url())), "Better.");
  auto requests = web.requests("POST", "/dictation/format");
  ASSERT_EQ(requests.size(), 1u);
  // Pins the exact request body: compact, keys in alphabetical order, quotes in the text escaped.
  EXPECT_EQ(requests[0].body, R"({"reasons":["long","lists"],"score":7,"text":"text \"q\""})");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer jwt");
  // The answer has status 200 and carries a result, yet the rejected flag wins and the call
  // returns an error.
  EXPECT_EQ(rt.block_on(format_call(web.base_url())).error(),
            "LLM_ERROR: LLM output rejected (too many word changes)");
  EXPECT_EQ(rt.block_on(format_call(web.base_url())).error(),
            "LLM_ERROR: HTTP 500 Internal Server Error: boom");
  EXPECT_THAT(rt.block_on(format_call(web.base_url())).error(),
              ::testing::StartsWith("LLM_ERROR: Parse failed: "));
  // On virtual time the clock can jump to the 2 s limit, so the timeout is tested without waiting
  // it out.
  runtime::Runtime virtual_rt(runtime::Runtime::Options{.virtual_time = true});
  EXPECT_EQ(virtual_rt.block_on(format_call(web.base_url())).error(), "LLM_TIMEOUT: 2000ms exceeded");
}

// Defaults describe a case without findings or error, so each row below names only what matters to
// the totals. The pipeline time is fixed at 10, which makes its average 10 as well.
CaseResult result(std::string id, std::string category, bool match, double wer, std::uint64_t stt,
                  std::vector<std::string> diagnosis = {}, std::optional<std::string> error = std::nullopt) {
  return CaseResult{.id = std::move(id),
                    .category = std::move(category),
                    .text_match = match,
                    .wer = wer,
                    .stt_latency_ms = stt,
                    .pipeline_us = 10,
                    .route = "deterministic",
                    .error = std::move(error),
                    .diagnosis = std::move(diagnosis)};
}

TEST(Summary, PrintsTotalsTableMismatchesAndCauses) {
  // The two errored cases count only in Total and Errors. Over the other eight, 6 matches give
  // 75.0%, (50 + 25) / 8 gives 9.4% and 801 / 8 ms gives 100. The mismatch list takes "d", whose
  // text matches, but not the errored "i". The causes come from "g" and "h" alone: CASE_DIFF
  // occurs in both, so it leads, and equal counts follow by name. A finding without a colon, such
  // as NOKIND, is counted under its whole text.
  std::vector<CaseResult> results = {
      result("a", "sentences", true, 0.0, 100),
      result("b", "sentences", true, 0.0, 100),
      result("c", "sentences", true, 0.0, 101),
      result("d", "lists", true, 0.0, 100, {"SCORE_MISMATCH: expected 2, got 3"}),
      result("e", "lists", true, 0.0, 100),
      result("f", "lists", true, 0.0, 100),
      result("g", "lists", false, 50.0, 100,
             {"PERIOD_DIFF: expected 2 periods, got 0", "CASE_DIFF: 1 words have different capitalization"}),
      result("h", "lists", false, 25.0, 100, {"CASE_DIFF: 2 words have different capitalization", "NOKIND"}),
      result("i", "errors", false, 100.0, 0, {"SCORE_MISMATCH: x"}, "STT error: x"),
      result("j", "errors", false, 100.0, 0, {"ERROR_STT: Unknown STT error"}, "Read: y"),
  };
  auto totals = compute_totals(results);
  auto categories = compute_categories(results);
  EXPECT_EQ(totals.avg_stt_ms, 100u);
  CapturingConsole console;
  print_summary(console, totals, categories, results, true);
  // Built in a loop because the line character takes three bytes in UTF-8, so the string
  // constructor that repeats one char cannot make it.
  const std::string rule60 = [] {
    std::string s;
    for (int i = 0; i < 60; ++i) s += "\u2550";
    return s;
  }();
  std::string rule58;
  for (int i = 0; i < 58; ++i) rule58 += "\u2500";
  EXPECT_EQ(console.text(),
            "\n" + rule60 + "\nRESULTS\n" + rule60 +
                "\nTotal: 10 | Match: 6 (75.0%) | WER: 9.4% | STT: 100ms | Pipeline: 10\u03bcs | Errors: 2\n"
                "\n  Category                  Cases  Match%     WER  STT ms   Errs\n"
                "  " +
                rule58 +
                "\n"
                "  errors                        2    0.0%    0.0%     0ms      2\n"
                "  lists                         5   60.0%   15.0%   100ms      0\n"
                "  sentences                     3  100.0%    0.0%   100ms      0\n"
                "\nScore/route mismatches: 1 cases\n"
                "  d \u2192 SCORE_MISMATCH: expected 2, got 3\n"
                "\nFailure causes:\n"
                "  CASE_DIFF               2 cases\n"
                "  NOKIND                  1 cases\n"
                "  PERIOD_DIFF             1 cases\n");

  CapturingConsole empty;
  // With no results the averages have nothing to divide by and must print as 0, and the sections
  // for mismatches and causes are left out with their headings.
  print_summary(empty, compute_totals({}), compute_categories({}), {}, false);
  EXPECT_THAT(empty.text(),
              HasSubstr("Total: 0 | Match: 0 (0.0%) | WER: 0.0% | STT: 0ms | Pipeline: 0\u03bcs | "
                        "Errors: 0\n"));
  EXPECT_THAT(empty.text(), ::testing::Not(HasSubstr("Failure causes")));
  EXPECT_THAT(empty.text(), ::testing::Not(HasSubstr("mismatches")));
}

TEST(Summary, CommitIdComesFromGitInTheCurrentFolder) {
  auto dir = std::filesystem::temp_directory_path() / ("h33-git-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  EXPECT_EQ(git_commit_id(), "");  // no repository: empty, no error
  ASSERT_EQ(std::system("git init -q . && git -c user.name=t -c user.email=t@t commit -q --allow-empty -m x"),
            0);
  // The id is read while the new repository is still the current folder. Then the old folder is
  // restored before this one is deleted, so later tests in the process do not start in a folder
  // that is gone.
  std::string id = git_commit_id();
  std::filesystem::current_path(cwd);
  std::filesystem::remove_all(dir);
  EXPECT_GE(id.size(), 7u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace quillo::benchmark

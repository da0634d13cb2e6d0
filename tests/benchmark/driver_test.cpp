/*
 * Drives run_benchmark from command line to exit code inside the test process. Root lays out a
 * corpus and recordings on disk, WebDouble answers the token requests, and StubRunner stands in
 * for the work on a case. The local run function joins them on a two-thread runtime and returns
 * the exit code with the console text. The tests then look at four outcomes: the code, the
 * console, the requests received and the results file. Root, the web double and the stub must
 * outlive the call, which holds because it blocks until the benchmark ends.
 */
#include <atomic>
#include <fstream>
#include <mutex>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "benchmark/benchmark.hpp"
#include "json/json.hpp"
#include "support/jwt_check.hpp"
#include "support/web_double.hpp"

namespace quillo::benchmark {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The stub never connects to ws_url, so the address only has to be present in the answer.
constexpr const char* token_body =
    R"({"token":"t","provider":"assemblyai","ws_url":"ws://127.0.0.1:1/v3/ws","expires_in":60})";

// A repository root in a temporary folder with a corpus of `ids` and a recording for each id in
// `recorded`.
struct Root {
  std::filesystem::path path;
  explicit Root(const std::vector<std::string>& ids, std::vector<std::string> recorded = {},
                std::vector<std::string> categories = {}) {
    // The counter separates roots made in one process and the process id separates processes, so
    // tests running side by side do not share a folder.
    static std::atomic<int> counter{0};
    path = std::filesystem::temp_directory_path() /
           ("h33-driver-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(recordings_dir(path));
    // An empty list means every id gets a recording, so a root with ids but no recordings cannot
    // be asked for this way.
    if (recorded.empty()) recorded = ids;
    std::string corpus = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // Ids past the end of the category list fall back to "c".
      std::string category = i < categories.size() ? categories[i] : "c";
      // The id is written as a JSON string with its escapes, but the category goes in as it is, so
      // callers must pass one that needs no escaping.
      corpus += (i ? "," : "") + std::string(R"({"id":)") + json::dump_compact(json::Json(ids[i])) +
                R"(,"category":")" + category + R"(","turns":[{"text":"x"}],"expected_text":"x"})";
    }
    corpus += "]";
    std::ofstream(corpus_path(path)) << corpus;
    // Four bytes are enough because the stub does not open the recording; the file just has to
    // exist under the case's id.
    for (const auto& id : recorded) std::ofstream(recordings_dir(path) / (id + ".wav")) << "RIFF";
  }
  ~Root() { std::filesystem::remove_all(path); }
};

// Supplies the variables a run needs, so a test can erase or change one and see the effect of that
// one alone.
Environment env_for(const test::WebDouble& web) {
  return {{"BENCHMARK_API_URL", web.base_url()},
          {"JWT_SECRET", "s3cret"},
          {"BENCHMARK_USER_ID", "u1"},
          {"BENCHMARK_USER_EMAIL", "bench@example.com"}};
}

// Records what each case task was given; finishes in reverse order when asked.
struct StubRunner {
  // Case tasks run on two threads, so additions to seen need the lock.
  std::mutex mutex;
  std::vector<std::pair<std::size_t, std::size_t>> seen;  // position, total
  bool reverse = false;

  // The lambda keeps a pointer to this stub, and a coroutine lambda reads its captures from the
  // lambda object and not from its own frame. Both the stub and the returned callable must
  // therefore stay alive until the last task ends.
  CaseRunner runner() {
    return [this](CaseTask task) -> runtime::Task<CaseResult> {
      // Held until the coroutine finishes, the sleep included, so a waiting case still counts
      // against the parallel limit.
      auto permit = co_await task.semaphore->acquire();
      {
        // The inner block drops the lock before the sleep. A task may resume on another thread,
        // and a std::mutex has to be unlocked by the thread that locked it.
        std::lock_guard lock(mutex);
        seen.emplace_back(task.position, task.total);
      }
      // Later positions wait less: of 120 cases, position 10 sleeps 220 ms and position 119 sleeps
      // 2 ms. Results kept in order of completion would then come out of corpus order.
      if (reverse) co_await runtime::sleep_for(std::chrono::milliseconds(2 * (task.total - task.position)));
      co_return CaseResult{.id = task.test_case.id,
                           .category = task.test_case.category,
                           .text_match = true,
                           .route = "deterministic"};
    };
  }
};

struct Run {
  int code = -1;
  std::string console;
};

Run run(const Root& root, std::vector<std::string> args, Environment env, CaseRunner runner,
        bool virtual_time = false) {
  // Real time is the default; the test of the unanswered token request is the one that asks for
  // virtual time.
  runtime::Runtime rt(runtime::Runtime::Options{.threads = 2, .virtual_time = virtual_time});
  CapturingConsole console;
  // Puts the program name in front, as in a real argument list, so tests pass just the options.
  args.insert(args.begin(), "benchmark");
  // Blocks until the benchmark is done, so the console text is complete when it is read below. The
  // commit id is fixed so that the results file can be checked for it.
  int code = rt.block_on(run_benchmark(root.path, std::move(args), std::move(env),
                                       {.console = &console,
                                        .run_case = std::move(runner),
                                        .commit_id = [] { return std::string("c0ffee1"); },
                                        .default_api_url = "http://127.0.0.1:9"}));
  return {code, console.text()};
}

// A value that does not parse falls back to 8 without an error, and so does 18446744073709551616,
// one past the largest 64-bit value. Zero does parse and is kept, which leaves its refusal to the
// driver. When the flag is repeated the first one counts.
TEST(CommandLine, ReadsFlagsAsTabled) {
  struct Row {
    std::vector<std::string> args;
    std::uint64_t parallel;
  };
  const std::vector<Row> rows = {
      {{"--parallel", "4"}, 4},
      {{"--parallel", "+4"}, 4},
      {{"--parallel", "007"}, 7},
      {{"--parallel", "2", "--parallel", "6"}, 2},
      {{"--parallel", "-4"}, 8},
      {{"--parallel", "four"}, 8},
      {{"--parallel", ""}, 8},
      {{"--parallel"}, 8},
      {{"--parallel=4"}, 8},
      {{"--parallel", "+"}, 8},
      {{"--parallel", "18446744073709551616"}, 8},
      {{"--parallel", "0"}, 0},
      {{}, 8},
  };
  for (const auto& row : rows) {
    std::vector<std::string> args = {"benchmark"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    EXPECT_EQ(parse_command_line(args).parallel, row.parallel) << ::testing::PrintToString(row.args);
  }

  // Flags are looked up independently, and a flag takes the next word as its value whatever it is.
  // Here --json is both the category and a flag of its own.
  auto o = parse_command_line({"benchmark", "--category", "--json", "--ids", "a, b", "--verbose"});
  EXPECT_EQ(o.category, "--json");
  EXPECT_TRUE(o.json);
  EXPECT_TRUE(o.verbose);
  EXPECT_FALSE(o.exercise_llm);
  // Splitting is at commas alone, with no trimming, so the second id keeps its leading space.
  EXPECT_EQ(o.ids, (std::vector<std::string>{"a", " b"}));
  EXPECT_EQ(parse_command_line({"benchmark", "--ids", ""}).ids, std::vector<std::string>{""});
  // Empty pieces are kept: two commas give three ids.
  EXPECT_EQ(parse_command_line({"benchmark", "--ids", "a,,"}).ids, (std::vector<std::string>{"a", "", ""}));
  // A flag with no word after it counts as not given.
  EXPECT_FALSE(parse_command_line({"benchmark", "--category"}).category.has_value());
  EXPECT_FALSE(parse_command_line({"benchmark"}).ids.has_value());
}

TEST(Driver, RefusesAParallelOutOfRangeBeforeAnyRequest) {
  test::WebDouble web;
  Root root({"a"});
  StubRunner stub;
  // The values just outside the range at each end: 0, and 2305843009213693952, which is one above
  // the maximum.
  for (const char* value : {"0", "2305843009213693952"}) {
    auto r = run(root, {"--parallel", value}, env_for(web), stub.runner());
    EXPECT_EQ(r.code, 2);
    // Comparing the whole console shows that nothing was printed before the refusal, not even the
    // heading.
    EXPECT_EQ(r.console,
              fmt::format("--parallel must be between 1 and 2305843009213693951, got {}\n", value));
  }
  EXPECT_TRUE(web.requests().empty());
}

TEST(Driver, StopsOnAMissingOrNonUnicodeVariable) {
  test::WebDouble web;
  Root root({"a"});
  StubRunner stub;
  auto env = env_for(web);
  env.erase("JWT_SECRET");
  auto missing = run(root, {}, env, stub.runner());
  EXPECT_NE(missing.code, 0);
  EXPECT_EQ(missing.console, "JWT_SECRET: not present\n");

  env = env_for(web);
  // These two bytes are not valid UTF-8. The message names the variable without printing its
  // value.
  env["BENCHMARK_USER_ID"] = "\xff\xfe";
  env.erase("BENCHMARK_USER_EMAIL");  // read after the user id: not reached
  auto bad = run(root, {}, env, stub.runner());
  EXPECT_NE(bad.code, 0);
  EXPECT_EQ(bad.console, "BENCHMARK_USER_ID: not Unicode\n");
  EXPECT_TRUE(web.requests().empty());
}

TEST(Driver, SignsItsBearerTokenWithTheSecretEvenWhenEmpty) {
  test::WebDouble web;
  web.script("POST", "/stt/token", test::Answer::json(200, token_body));
  Root root({"a"});
  StubRunner stub;
  auto env = env_for(web);
  env["JWT_SECRET"] = "";
  // The clock is read before and after the run because the token's expiry comes from a moment in
  // between. Checking against a range avoids a failure when a second ticks over.
  const auto before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  auto r = run(root, {}, env, stub.runner());
  const auto after =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  EXPECT_EQ(r.code, 0) << r.console;
  auto requests = web.requests("POST", "/stt/token");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"language":"en","provider":"assemblyai","mode":"dictation"})");
  auto bearer = requests[0].header("Authorization").value_or("");
  ASSERT_TRUE(bearer.starts_with("Bearer "));
  // Dropping seven characters removes "Bearer " and leaves the token.
  auto parts = test::verify_hs256(bearer.substr(7), "");
  ASSERT_TRUE(parts.has_value()) << parts.error();
  EXPECT_EQ(parts->header, R"({"typ":"JWT","alg":"HS256"})");
  auto exp_at = parts->claims.find(R"("exp":)");
  ASSERT_NE(exp_at, std::string::npos);
  // The claims before exp are compared as text, which fixes their order as well as their values.
  // The expiry changes from run to run, so it is cut off here and read as a number, six characters
  // past the start of its key.
  EXPECT_EQ(parts->claims.substr(0, exp_at),
            R"({"sub":"u1","email":"bench@example.com","aud":"access","iss":"quillovoice",)");
  long exp = std::stol(parts->claims.substr(exp_at + 6));
  EXPECT_GE(exp, before + 3600);
  EXPECT_LE(exp, after + 3600);
  // The same token must fail under another key, which shows that the check depends on the key.
  EXPECT_FALSE(test::verify_hs256(bearer.substr(7), "other").has_value());
}

// The 120 recorded cases make batches of 50, 50 and 20, hence three token requests: one at the
// start and two refreshes.
TEST(Driver, RunsBatchesOfFiftyWithATokenEachAndReportsInCorpusOrder) {
  test::WebDouble web;
  web.script("POST", "/stt/token", test::Answer::json(200, token_body));
  std::vector<std::string> ids;
  for (int i = 0; i < 120; ++i) ids.push_back(fmt::format("case-{:03}", i));
  std::vector<std::string> recorded = ids;
  // The extra case has no recording. It must be left out of the heading, the totals and the
  // results and must not stop the run.
  ids.push_back("no-recording");
  Root root(ids, recorded);
  StubRunner stub;
  stub.reverse = true;
  auto r = run(root, {"--json", "--parallel", "7"}, env_for(web), stub.runner());
  ASSERT_EQ(r.code, 0) << r.console;
  EXPECT_EQ(web.requests("POST", "/stt/token").size(), 3u);
  EXPECT_THAT(r.console, HasSubstr("\nQuillo Formatting Benchmark \u2014 120 cases, 7 parallel\n"
                                   "Fetching STT token...\nToken acquired. Starting benchmark...\n"));
  EXPECT_THAT(r.console, HasSubstr("\nRefreshing STT token (batch 2)...\n"));
  EXPECT_THAT(r.console, HasSubstr("\nRefreshing STT token (batch 3)...\n"));
  EXPECT_THAT(r.console, Not(HasSubstr("batch 4")));
  {
    std::lock_guard lock(stub.mutex);
    ASSERT_EQ(stub.seen.size(), 120u);
    // Position 119 of 120 could not occur if positions or totals restarted with each batch of
    // fifty.
    EXPECT_TRUE(std::find(stub.seen.begin(), stub.seen.end(),
                          std::pair<std::size_t, std::size_t>{119, 120}) != stub.seen.end());
  }
  std::ifstream in(results_path(root.path));
  auto file = json::Json::parse(in);
  ASSERT_EQ(file["results"].size(), 120u);
  // The stub's delays shuffle the order of completion, so matching ids at each index shows that
  // results are put back in corpus order.
  for (std::size_t i = 0; i < 120; ++i) EXPECT_EQ(file["results"][i]["id"], ids[i]);
  EXPECT_EQ(file["commit"], "c0ffee1");
  EXPECT_EQ(file["total"], 120);
}

TEST(Driver, SelectsByCategoryAndIdsAndSkipsTheTokenWhenNothingIsSelected) {
  test::WebDouble web;
  web.script("POST", "/stt/token", test::Answer::json(200, token_body));
  // The two filters combine. The ids "a" and " b" match the first two cases, and category y then
  // drops "a", so one case is left.
  Root root({"a", " b", "b", ""}, {}, {"x", "y", "y", "y"});
  StubRunner stub;
  auto picked = run(root, {"--ids", "a, b", "--category", "y"}, env_for(web), stub.runner());
  EXPECT_EQ(picked.code, 0);
  EXPECT_THAT(picked.console, HasSubstr("Benchmark \u2014 1 cases, 8 parallel\n"));
  ASSERT_EQ(stub.seen.size(), 1u);

  // Forgets the token request of the first run, so the last check speaks for the empty selection
  // alone.
  web.clear_requests();
  auto none = run(root, {"--category", "none"}, env_for(web), stub.runner());
  EXPECT_EQ(none.code, 0);
  EXPECT_THAT(none.console, HasSubstr("Benchmark \u2014 0 cases, 8 parallel\n"));
  EXPECT_THAT(none.console, Not(HasSubstr("Fetching")));
  EXPECT_THAT(none.console, Not(HasSubstr("Token acquired")));
  EXPECT_TRUE(web.requests().empty());
}

TEST(Driver, AFailedTokenRequestStopsWithoutSummaryOrFile) {
  test::WebDouble web;
  // Sixty cases make two batches: the first gets its token, and the refresh for the second gets
  // the 500.
  web.script("POST", "/stt/token",
             {test::Answer::json(200, token_body), test::Answer::text(500, "upstream down")});
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) ids.push_back(fmt::format("c{}", i));
  Root root(ids);
  StubRunner stub;
  auto r = run(root, {"--json"}, env_for(web), stub.runner());
  EXPECT_NE(r.code, 0);
  // The message is built from the status line, and the answer's body, "upstream down", does not
  // appear in it.
  EXPECT_TRUE(r.console.ends_with(
      "Failed to get STT token: TokenRequestError { status: Some(500), message: \"HTTP 500 Internal Server "
      "Error\" }\n"))
      << r.console;
  EXPECT_THAT(r.console, Not(HasSubstr("Total:")));
  // The first fifty cases had a token, yet their results are not saved: a run that stops early
  // writes no file, even with --json.
  EXPECT_FALSE(std::filesystem::exists(results_path(root.path)));
}

TEST(Driver, ATokenRequestNeverAnsweredStopsAfterThirtySeconds) {
  test::WebDouble web;
  web.script("POST", "/stt/token", test::Answer::never());
  Root root({"a"});
  StubRunner stub;
  // The last argument turns on virtual time, so that the thirty-second limit need not be waited
  // out for real. No response ever arrives, hence the status None below.
  auto r = run(root, {}, env_for(web), stub.runner(), true);
  EXPECT_NE(r.code, 0);
  EXPECT_TRUE(
      r.console.ends_with("Failed to get STT token: TokenRequestError { status: None, message: \"Token "
                          "request timed out after 30 s\" }\n"))
      << r.console;
  EXPECT_TRUE(stub.seen.empty());
}

TEST(Driver, AResultsFileThatCannotBeWrittenStopsAndKeepsWhatWasThere) {
  test::WebDouble web;
  web.script("POST", "/stt/token", test::Answer::json(200, token_body));
  Root root({"a"});
  // A folder holding a file where the results file would go: the rename over it fails.
  std::filesystem::create_directories(results_path(root.path));
  // The entry keeps the folder from being empty, and its text is what the last check looks for.
  std::ofstream(results_path(root.path) / "old") << "old results";
  StubRunner stub;
  auto r = run(root, {"--json"}, env_for(web), stub.runner());
  EXPECT_NE(r.code, 0);
  // The summary is printed before the file is written, so a failed save still leaves the totals on
  // the console, without the "Saved:" line.
  EXPECT_THAT(r.console, HasSubstr("Total:"));
  EXPECT_THAT(r.console, Not(HasSubstr("Saved:")));
  std::ifstream in(results_path(root.path) / "old");
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "old results");
}

}  // namespace
}  // namespace quillo::benchmark

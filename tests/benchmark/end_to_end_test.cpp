// The whole run as a user makes it: the shipped corpus and its recordings against the doubles in
// benchmark mode, through run_benchmark with the program's own case evaluation.
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "benchmark/benchmark.hpp"
#include "json/json.hpp"
#include "support/benchmark_services.hpp"

namespace quillo::benchmark {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Binary mode keeps line ends as stored, which the byte-for-byte golden comparison below relies
// on. A file that cannot be opened gives an empty string instead of an exception from here.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(EndToEnd, TheShippedCorpusMatchesExceptItsScriptedRecognitionFaults) {
  const fs::path source = QUILLO_SOURCE_DIR;
  // One recording stands for the whole generated set. The check comes before the temporary folder
  // is made, so a skipped test leaves nothing behind.
  if (!fs::exists(recordings_dir(source) / "plain-greeting.wav"))
    GTEST_SKIP() << "run build/corpus-wavs first";
  // The run writes its results under its root, so it works on a copy and the source tree stays as
  // it was. The process id keeps test processes running at the same time apart.
  const fs::path root = fs::temp_directory_path() / ("h33-e2e-" + std::to_string(::getpid()));
  // Leftovers of an earlier process with the same id have to go first, because copy_file throws
  // when its target exists.
  fs::remove_all(root);
  fs::create_directories(root / "test-formatting");
  fs::copy_file(corpus_path(source), corpus_path(root));
  fs::copy(recordings_dir(source), recordings_dir(root), fs::copy_options::recursive);

  auto corpus = read_corpus(root);
  ASSERT_TRUE(corpus.has_value());
  test::BenchmarkServices::Options options{.jwt_secret = "e2e"};
  // The speech double gets its script from the same corpus the run reads, keyed by case id and in
  // turn order. Recognised text can then differ from the corpus only where an override below says
  // so.
  for (const auto& c : *corpus) {
    for (const auto& t : c.turns) options.cases[c.id].push_back({t.text, t.pause_after_ms});
  }
  options.overrides =
      test::parse_script_overrides(read_all(source / "test-formatting" / "speech-scripts.json"));
  test::BenchmarkServices services(std::move(options));

  // Several threads let cases finish and print at the same time, which is what gives the check for
  // whole lines further down its point.
  runtime::Runtime rt(runtime::Runtime::Options{.threads = 4});
  CapturingConsole console;
  // The secret has to equal the jwt_secret given to the doubles. The commit_id function replaces
  // the git lookup, so this run does not depend on a repository. The exit code is 0 although one
  // case ends in an error: a failed case does not fail the run.
  int code =
      rt.block_on(run_benchmark(root, {"benchmark", "--json"},
                                {{"BENCHMARK_API_URL", services.api_url()},
                                 {"JWT_SECRET", "e2e"},
                                 {"BENCHMARK_USER_ID", "u"},
                                 {"BENCHMARK_USER_EMAIL", "e@example.com"}},
                                {.console = &console, .commit_id = [] { return std::string("abc"); }}));
  const std::string out = console.text();
  EXPECT_EQ(code, 0) << out;
  // No --parallel argument is passed, so the 8 is the default. The text is matched as a part of
  // its line because the line begins with other words.
  EXPECT_THAT(out, HasSubstr(fmt::format("Benchmark \u2014 {} cases, 8 parallel\n", corpus->size())));

  // Every console text is whole: each line is one of the program's own.
  std::istringstream lines(out);
  // If two cases mixed their output within a line, some line would begin in the middle of a text
  // and match none of these prefixes. A new kind of console line needs its prefix added here.
  for (std::string line; std::getline(lines, line);) {
    const bool known = line.empty() || line.starts_with("[") || line.starts_with("       ") ||
                       line.starts_with("  ") || line.starts_with("\u2550") || line.starts_with("\u2500") ||
                       line.starts_with("Quillo") || line.starts_with("Fetching") ||
                       line.starts_with("Token") || line == "RESULTS" || line.starts_with("Total:") ||
                       line.starts_with("Failure causes") || line.starts_with("Saved:");
    EXPECT_TRUE(known) << line;
  }

  auto file = json::Json::parse(read_all(results_path(root)));
  // Keyed by id so the checks do not depend on the order of the results. A missing id yields a
  // default value through operator[], which then fails the comparison.
  std::map<std::string, json::Json> by_id;
  for (const auto& r : file["results"]) by_id[r["id"]] = r;
  EXPECT_EQ(by_id["wer-dropped-word"]["wer"].get<double>(), 100.0 / 9.0);
  // The comparison is exact, so the order of the arithmetic matters: 1.0 / 6.0 * 100.0 gives
  // 16.666666666666664, while 100.0 / 6.0 rounds to 16.666666666666668.
  EXPECT_EQ(by_id["wer-wrong-word"]["wer"].get<double>(), 1.0 / 6.0 * 100.0);
  EXPECT_EQ(by_id["error-first"]["diagnosis"],
            json::Json::array({"ERROR_CONCURRENT: Too many concurrent AAI sessions"}));
  EXPECT_EQ(file["errors"], 1);
  EXPECT_EQ(file["successful"], corpus->size() - 1);
  // The errored case counts neither in the sum nor in the divisor, and the matching cases add 0.
  // With 41 cases this would be (11.11 + 16.67) / 40, about 0.69. The tolerant comparison allows
  // for rounding in the sum.
  EXPECT_DOUBLE_EQ(file["avg_wer"].get<double>(),
                   (100.0 / 9.0 + 100.0 / 6.0) / static_cast<double>(corpus->size() - 1));
  for (const auto& [id, r] : by_id) {
    if (id == "wer-dropped-word" || id == "wer-wrong-word" || id == "error-first") continue;
    EXPECT_TRUE(r["text_match"].get<bool>())
        << id << ": " << r["pipeline_output"] << " vs " << r["expected_text"];
    // A case without findings has no diagnosis key at all, not an empty list.
    EXPECT_FALSE(r.contains("diagnosis")) << id << ": " << r["diagnosis"];
  }
  fs::remove_all(root);
}

// A root of its own with a small corpus whose recordings carry the speech double's case marker.
struct FixtureRoot {
  fs::path path;
  // The tests write the corpus file right after this, so creating the recordings folder with its
  // parents must also provide the folder for that file.
  explicit FixtureRoot(const std::string& name) {
    path = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    fs::remove_all(path);
    fs::create_directories(recordings_dir(path));
  }
  // Runs on an early return from a failed ASSERT too. A test that made this folder the current one
  // must change back before the fixture goes out of scope.
  ~FixtureRoot() { fs::remove_all(path); }
  // Writes a 44-byte header (16 + 20 + 8) followed by pcm_bytes of audio. The size fields hold
  // underscores, not real lengths.
  void add_recording(const std::string& id, std::size_t pcm_bytes) const {
    std::string pcm = "#case:" + id + "#";
    // The marker counts towards pcm_bytes: "#case:hello#" takes 12 bytes, so 3200 leaves 3188 of
    // filler. A size below the marker's length would cut the marker off.
    pcm.resize(pcm_bytes, '\x02');
    std::ofstream(recordings_dir(path) / (id + ".wav"), std::ios::binary)
        << "RIFF____WAVEfmt " << std::string(20, '\x01') << "data____" << pcm;
  }
};

// The secret "k" has to match the jwt_secret of the services passed in, so callers build them with
// the same value.
Environment env_for(const test::BenchmarkServices& services) {
  return {{"BENCHMARK_API_URL", services.api_url()},
          {"JWT_SECRET", "k"},
          {"BENCHMARK_USER_ID", "u"},
          {"BENCHMARK_USER_EMAIL", "e@example.com"}};
}

// A whole run on virtual time gives the same console text every time: the speech latency is the
// sum of the audio pacing and the final pause of the stream, and the local passes take no time.
// The speech double answers in real time, so the clock may only jump once nothing has come in
// for a long grace period, even on a loaded machine.
TEST(EndToEnd, AFixedScriptOnVirtualTimePrintsTheGoldenConsoleText) {
  FixtureRoot root("w35-golden");
  std::ofstream(corpus_path(root.path)) << R"([
  {"id": "hello", "category": "sentences", "turns": [{"text": "Hello there."}],
   "expected_text": "Hello there.", "expected_route": "deterministic", "expected_score": 3},
  {"id": "long-audio", "category": "sentences",
   "turns": [{"text": "We walked to the station."}, {"text": "and then we took the train."}],
   "expected_text": "We walked to the station and then we took the train."},
  {"id": "misheard", "category": "sentences", "turns": [{"text": "Please send the report by friday."}],
   "expected_text": "Please send the report by friday."},
  {"id": "refused", "category": "errors", "turns": [{"text": "Never heard."}],
   "expected_text": "Never heard."}
])";
  root.add_recording("hello", 3200);
  root.add_recording("long-audio", 44800);  // with the second of silence, 400 ms past the lead
  root.add_recording("misheard", 3200);
  root.add_recording("refused", 3200);

  test::BenchmarkServices::Options options{.jwt_secret = "k"};
  // These turns repeat the corpus above by id and have to be changed together with it. The number
  // is the pause after the turn in milliseconds.
  options.cases["hello"] = {{"Hello there.", 0}};
  options.cases["long-audio"] = {{"We walked to the station.", 0}, {"and then we took the train.", 0}};
  options.cases["misheard"] = {{"Please send the report by friday.", 0}};
  options.cases["refused"] = {{"Never heard.", 0}};
  // One of six words is heard wrong ("a" for "the"), so this case shows a word error rate of
  // 16.7%.
  options.overrides["misheard"].finals = std::vector<std::string>{"Please send a report by friday."};
  options.overrides["refused"].close_first =
      std::pair<std::uint16_t, std::string>{4029, "Too many concurrent sessions"};
  test::BenchmarkServices services(std::move(options));

  runtime::Runtime rt(runtime::Runtime::Options{.virtual_time = true, .io_grace = 1s});
  CapturingConsole console;
  // One case at a time keeps the printed order fixed. Without --json no "Saved:" line appears,
  // whose path would change with the process id.
  int code = rt.block_on(run_benchmark(root.path, {"benchmark", "--parallel", "1", "--verbose"},
                                       env_for(services), {.console = &console}));
  EXPECT_EQ(code, 0);
  // The whole text is compared, so a change to the console layout needs the stored text changed
  // with it.
  EXPECT_EQ(console.text(), read_all(fs::path(QUILLO_SOURCE_DIR) / "tests/benchmark/fixed_script_run.txt"));
}

// --json names the commit of the folder the program runs in: the short id inside a repository,
// "" outside one, and the run ends normally either way.
TEST(EndToEnd, TheResultsFileCarriesTheShortCommitIdOfTheCurrentFolder) {
  FixtureRoot root("w35-git");
  std::ofstream(corpus_path(root.path))
      << R"([{"id": "hello", "category": "c", "turns": [{"text": "Hello there."}], "expected_text": "Hello there."}])";
  root.add_recording("hello", 3200);
  test::BenchmarkServices services({.cases = {{"hello", {{"Hello there.", 0}}}}, .jwt_secret = "k"});
  // The current folder belongs to the whole process, so it is kept here and put back before the
  // fixture deletes the folder.
  const fs::path cwd = fs::current_path();
  fs::current_path(root.path);
  // Each call uses a new runtime and console and reads the results file straight after the run,
  // before the next call replaces it. The explicit return type turns the JSON value into a string.
  auto commit_of_a_run = [&]() -> std::string {
    runtime::Runtime rt;
    CapturingConsole console;
    int code = rt.block_on(
        run_benchmark(root.path, {"benchmark", "--json"}, env_for(services), {.console = &console}));
    EXPECT_EQ(code, 0) << console.text();
    EXPECT_THAT(console.text(), HasSubstr("\nSaved: " + results_path(root.path).string() + "\n"));
    return json::Json::parse(read_all(results_path(root.path)))["commit"];
  };
  // Has to run before git init below, while the folder is not yet a repository.
  const std::string outside = commit_of_a_run();
  // The outcome is only stored at this point: an ASSERT would leave the test with the current
  // folder still changed. The name and email on the command line make the commit work on a machine
  // without a git identity, and --allow-empty saves adding a file.
  const bool made =
      std::system("git init -q . && git -c user.name=t -c user.email=t@t commit -q --allow-empty -m x") == 0;
  std::string head;
  // Git's own answer is the reference. Its trailing newline stays in head, which is why the
  // comparison below adds one to the id. If git cannot be started, head stays empty and that
  // comparison fails.
  if (FILE* git = ::popen("git rev-parse --short HEAD", "r")) {
    char buffer[64];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, git)) head.append(buffer, n);
    ::pclose(git);
  }
  const std::string inside = commit_of_a_run();
  fs::current_path(cwd);
  EXPECT_EQ(outside, "");
  ASSERT_TRUE(made);
  EXPECT_GE(inside.size(), 7u);
  EXPECT_EQ(inside + "\n", head);
}

}  // namespace
}  // namespace quillo::benchmark

#include "stt/stt.hpp"

namespace quillo::benchmark {
namespace {

// Calling the formatter takes both a score that routes to "llm" and exercise_llm set. The texts
// sit on either side of the border: 7 goes to "llm", 6 stays "deterministic".
TEST(CaseEvaluation, RoutesByScoreAndAsksTheFormatterOnlyWhenAsked) {
  const std::string seven = "Here are the steps. First, open it. Second, close it.";
  const std::string six = "First, open it. Second, close it. Next, wait. Then, leave.";
  // Checked first because the rest depends on these scores. A change in the scoring rules then
  // shows up as a wrong score and not as a puzzling route.
  ASSERT_EQ(run_local_pipeline(seven, {}, {}).score, 7);
  ASSERT_EQ(run_local_pipeline(six, {}, {}).score, 6);
  test::BenchmarkServices services(
      {.cases = {{"r7", {{seven, 0}}}, {"r6", {{six, 0}}}, {"r0", {{"Plain words.", 0}}}},
       .jwt_secret = "k"});
  // The answers are handed out in order: the first goes to the "asked" run, the second to
  // "refused". An unexpected earlier call would use one up and shift the rest.
  services.web().script("POST", "/dictation/format",
                        {test::Answer::json(200, R"({"result":"Formatted."})"),
                         test::Answer::json(200, R"({"result":"Rewritten.","rejected":true})")});
  const fs::path dir = fs::temp_directory_path() / ("h33-route-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (const char* id : {"r7", "r6", "r0"}) {
    std::string header = "RIFF____WAVEfmt " + std::string(20, '\x01') + "data____";
    std::ofstream(dir / (std::string(id) + ".wav"), std::ios::binary)
        << header << "#case:" << id << "#" << std::string(3200, '\x02');
  }
  runtime::Runtime rt;
  const std::string jwt = make_access_token("k", "u", "e", 4000000000);
  // The strings are passed as parameters, so they live in the coroutine's own frame and not in
  // captures of a temporary lambda. value() throws if the token request failed, so no run starts
  // without a token.
  auto token = rt.block_on([](std::string api, std::string jwt) -> runtime::Task<stt::TokenResponse> {
    auto request =
        stt::request_stt_token(api, jwt, "en", std::string("assemblyai"), std::nullopt, "dictation");
    co_return (co_await std::move(request)).value();
  }(services.api_url(), jwt));
  auto shared_token = std::make_shared<const stt::TokenResponse>(token);
  // The spoken text is also the expected text, so text_match tells whether the pipeline left it
  // unchanged. The id picks both the recording and the double's script. The local console may be
  // passed by address because block_on returns only after the case is done.
  auto run = [&](std::string id, std::string text, bool llm) {
    CapturingConsole console;
    CaseTask task{.test_case = {.id = id, .category = "c", .turns = {{text, 0}}, .expected_text = text},
                  .position = 0,
                  .total = 1,
                  .token = shared_token,
                  .recordings = std::make_shared<const fs::path>(dir),
                  .semaphore = std::make_shared<runtime::Semaphore>(1),
                  .api_url = services.api_url(),
                  .access_token = jwt,
                  .exercise_llm = llm,
                  .console = &console};
    return rt.block_on(run_case(std::move(task)));
  };
  auto plain = run("r0", "Plain words.", true);
  EXPECT_EQ(plain.route, "deterministic");
  EXPECT_TRUE(plain.text_match);
  auto below = run("r6", six, true);
  EXPECT_EQ(below.route, "deterministic");
  EXPECT_EQ(below.pipeline_output, six);
  // The route reports where the score points, even when the formatter is not asked and the local
  // text is kept.
  auto unasked = run("r7", seven, false);
  EXPECT_EQ(unasked.route, "llm");
  EXPECT_EQ(unasked.pipeline_output, seven);
  EXPECT_TRUE(services.web().requests("POST", "/dictation/format").empty());
  auto asked = run("r7", seven, true);
  EXPECT_EQ(asked.route, "llm");
  EXPECT_EQ(asked.pipeline_output, "Formatted.");
  EXPECT_EQ(asked.reasons, unasked.reasons);
  // A total of one also shows that the runs for "r0" and "r6" sent nothing, although both allowed
  // the formatter.
  EXPECT_EQ(services.web().requests("POST", "/dictation/format").size(), 1u);
  // A refused rewrite keeps the local text and ends the diagnosis with its issue.
  auto refused = run("r7", seven, true);
  EXPECT_EQ(refused.pipeline_output, seven);
  EXPECT_TRUE(refused.text_match);
  EXPECT_EQ(refused.route, "llm");
  // Stops the test on an empty list, since back() on an empty vector is undefined.
  ASSERT_FALSE(refused.diagnosis.empty());
  EXPECT_EQ(refused.diagnosis.back(), "LLM_ERROR: LLM output rejected (too many word changes)");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quillo::benchmark

// The whole run as a user makes it: the shipped corpus and its recordings against the doubles in
// benchmark mode, through run_benchmark with the program's own case evaluation.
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
using ::testing::HasSubstr;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(EndToEnd, TheShippedCorpusMatchesExceptItsScriptedRecognitionFaults) {
  const fs::path source = QUILLO_SOURCE_DIR;
  if (!fs::exists(recordings_dir(source) / "plain-greeting.wav"))
    GTEST_SKIP() << "run build/corpus-wavs first";
  const fs::path root = fs::temp_directory_path() / ("h33-e2e-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "test-formatting");
  fs::copy_file(corpus_path(source), corpus_path(root));
  fs::copy(recordings_dir(source), recordings_dir(root), fs::copy_options::recursive);

  auto corpus = read_corpus(root);
  ASSERT_TRUE(corpus.has_value());
  test::BenchmarkServices::Options options{.jwt_secret = "e2e"};
  for (const auto& c : *corpus) {
    for (const auto& t : c.turns) options.cases[c.id].push_back({t.text, t.pause_after_ms});
  }
  options.overrides =
      test::parse_script_overrides(read_all(source / "test-formatting" / "speech-scripts.json"));
  test::BenchmarkServices services(std::move(options));

  runtime::Runtime rt(runtime::Runtime::Options{.threads = 4});
  CapturingConsole console;
  int code =
      rt.block_on(run_benchmark(root, {"benchmark", "--json"},
                                {{"BENCHMARK_API_URL", services.api_url()},
                                 {"JWT_SECRET", "e2e"},
                                 {"BENCHMARK_USER_ID", "u"},
                                 {"BENCHMARK_USER_EMAIL", "e@example.com"}},
                                {.console = &console, .commit_id = [] { return std::string("abc"); }}));
  const std::string out = console.text();
  EXPECT_EQ(code, 0) << out;
  EXPECT_THAT(out, HasSubstr(fmt::format("Benchmark \u2014 {} cases, 8 parallel\n", corpus->size())));

  // Every console text is whole: each line is one of the program's own.
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const bool known = line.empty() || line.starts_with("[") || line.starts_with("       ") ||
                       line.starts_with("  ") || line.starts_with("\u2550") || line.starts_with("\u2500") ||
                       line.starts_with("Quillo") || line.starts_with("Fetching") ||
                       line.starts_with("Token") || line == "RESULTS" || line.starts_with("Total:") ||
                       line.starts_with("Failure causes") || line.starts_with("Saved:");
    EXPECT_TRUE(known) << line;
  }

  auto file = json::Json::parse(read_all(results_path(root)));
  std::map<std::string, json::Json> by_id;
  for (const auto& r : file["results"]) by_id[r["id"]] = r;
  EXPECT_EQ(by_id["wer-dropped-word"]["wer"].get<double>(), 100.0 / 9.0);
  EXPECT_EQ(by_id["wer-wrong-word"]["wer"].get<double>(), 1.0 / 6.0 * 100.0);
  EXPECT_EQ(by_id["error-first"]["diagnosis"],
            json::Json::array({"ERROR_CONCURRENT: Too many concurrent AAI sessions"}));
  EXPECT_EQ(file["errors"], 1);
  EXPECT_EQ(file["successful"], corpus->size() - 1);
  EXPECT_DOUBLE_EQ(file["avg_wer"].get<double>(),
                   (100.0 / 9.0 + 100.0 / 6.0) / static_cast<double>(corpus->size() - 1));
  for (const auto& [id, r] : by_id) {
    if (id == "wer-dropped-word" || id == "wer-wrong-word" || id == "error-first") continue;
    EXPECT_TRUE(r["text_match"].get<bool>())
        << id << ": " << r["pipeline_output"] << " vs " << r["expected_text"];
    EXPECT_FALSE(r.contains("diagnosis")) << id << ": " << r["diagnosis"];
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace quillo::benchmark

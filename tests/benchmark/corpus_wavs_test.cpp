// The corpus-wavs tool, run as a program on a copy of the shipped corpus.
#include <cstdio>
#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "benchmark/benchmark.hpp"

namespace quillo::benchmark {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes unchanged for the comparisons. A file that cannot be opened reads as
// an empty string, so the caller's size or content check is what fails.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a command line (fixed words and a temporary path, no outside input); its exit status and
// its standard output.
std::pair<int, std::string> run(const std::string& command) {
  std::string out;
  // The command goes through a shell, so quotes and redirections in it work. Standard error is not
  // captured unless the command adds 2>&1.
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // pclose waits for the program and returns a wait status, from which WEXITSTATUS takes the exit
  // code.
  int status = ::pclose(pipe);
  return {WEXITSTATUS(status), out};
}

// The name depends on the process id alone, so two of these must not be alive at once in one
// process. The constructor clears whatever is there before making the folder that the corpus file
// is written into.
struct TempRoot {
  fs::path path = fs::temp_directory_path() / ("h33-wavs-" + std::to_string(::getpid()));
  TempRoot() {
    fs::remove_all(path);
    fs::create_directories(path / "test-formatting");
  }
  // Runs on an early return from a failed ASSERT too, so no folder is left behind.
  ~TempRoot() { fs::remove_all(path); }
};

TEST(CorpusWavs, SpeaksEveryShippedCaseWithTheMarkerFirstAndTheSameBytesOnARerun) {
  TempRoot root;
  // Working on a copy keeps the recordings out of the source tree.
  fs::copy_file(corpus_path(QUILLO_SOURCE_DIR), corpus_path(root.path));
  const std::string tool = std::string(QUILLO_BINARY_DIR) + "/corpus-wavs '" + root.path.string() + "' 2>&1";
  ASSERT_EQ(run(tool).first, 0);

  auto corpus = read_corpus(root.path);
  ASSERT_TRUE(corpus.has_value());
  std::map<std::string, std::string> first_run;
  for (const auto& c : *corpus) {
    const fs::path wav = recordings_dir(root.path) / (c.id + ".wav");
    std::string bytes = read_all(wav);
    // The samples start after a 44-byte header, and 32000 bytes are 16000 samples of two bytes,
    // one second at the rate checked below. Stopping here on a short file also keeps substr from
    // throwing on an offset past its end.
    ASSERT_GT(bytes.size(), 44u + 32000u) << c.id;  // at least a second of speech
    EXPECT_EQ(bytes.substr(36, 4), "data") << c.id;
    // The marker takes the place of the first samples: for an id "a" it would be the eight bytes
    // "#case:a#", from offset 44.
    std::string marker = "#case:" + c.id + "#";
    EXPECT_EQ(bytes.substr(44, marker.size()), marker) << c.id;
    first_run[c.id] = std::move(bytes);
  }
  // Needs a case with this id in the shipped corpus, and soxi on the path.
  const std::string sample = "'" + (recordings_dir(root.path) / "plain-greeting.wav").string() + "'";
  EXPECT_EQ(run("soxi -r " + sample).second, "16000\n");
  EXPECT_EQ(run("soxi -c " + sample).second, "1\n");
  EXPECT_EQ(run("soxi -b " + sample).second, "16\n");

  // The second run writes over the first, so a time stamp or random value in the output would show
  // up here.
  ASSERT_EQ(run(tool).first, 0);
  for (const auto& [id, bytes] : first_run)
    EXPECT_EQ(read_all(recordings_dir(root.path) / (id + ".wav")), bytes);
}

TEST(CorpusWavs, ACorpusTheReaderRefusesChangesNoFile) {
  TempRoot root;
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // tool starts.
  std::ofstream(corpus_path(root.path)) << "[\n  {\"id\": \"a\", \"id\": \"b\"}\n]";
  fs::create_directories(recordings_dir(root.path));
  std::ofstream(recordings_dir(root.path) / "a.wav") << "old";
  auto [status, out] = run(std::string(QUILLO_BINARY_DIR) + "/corpus-wavs '" + root.path.string() + "' 2>&1");
  EXPECT_NE(status, 0);
  EXPECT_EQ(out, "corpus.json: duplicate field `id` at line 2 column 15\n");
  EXPECT_EQ(read_all(recordings_dir(root.path) / "a.wav"), "old");
  // Exactly one entry means that no partial or temporary file was left beside the old recording.
  EXPECT_EQ(std::distance(fs::directory_iterator(recordings_dir(root.path)), fs::directory_iterator()), 1);
}

TEST(CorpusWavs, RefusesAnIdThatIsNoPlainFileName) {
  TempRoot root;
  std::ofstream(corpus_path(root.path))
      << R"([{"id": "../escape", "category": "c", "turns": [{"text": "hi"}], "expected_text": "Hi"}])";
  auto [status, out] = run(std::string(QUILLO_BINARY_DIR) + "/corpus-wavs '" + root.path.string() + "' 2>&1");
  EXPECT_NE(status, 0);
  EXPECT_THAT(out, ::testing::HasSubstr("is not a plain file name"));
  // Joined to the recordings folder, the id would climb one level and land at this path.
  EXPECT_FALSE(fs::exists(root.path / "test-formatting" / "escape.wav"));
}

}  // namespace
}  // namespace quillo::benchmark

namespace quillo::benchmark {
namespace {

// Standard error goes to a file and run captures standard output, so the two can be checked apart.
TEST(BenchmarkProgram, WritesOnlyToStandardError) {
  const std::string program = std::string(QUILLO_BINARY_DIR) + "/benchmark";
  const std::string err =
      (std::filesystem::temp_directory_path() / ("h33-err-" + std::to_string(::getpid()))).string();
  // env -i starts the program with an empty environment. The bad option still wins with status 2,
  // so options are checked before JWT_SECRET is looked up.
  auto [refused, refused_out] = run("env -i " + program + " --parallel 0 2>'" + err + "'");
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(refused_out, "");
  EXPECT_EQ(read_all(err), "--parallel must be between 1 and 2305843009213693951, got 0\n");
  // The redirection truncates the file, so the next read sees this run's message alone.
  auto [missing, missing_out] = run("env -i " + program + " 2>'" + err + "'");
  EXPECT_EQ(missing, 1);
  EXPECT_EQ(missing_out, "");
  EXPECT_EQ(read_all(err), "JWT_SECRET: not present\n");
  std::filesystem::remove(err);
}

}  // namespace
}  // namespace quillo::benchmark

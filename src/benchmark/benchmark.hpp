#pragma once
// The benchmark console program: reads the recorded corpus, streams every case through the speech
// client, rebuilds and formats its final text, scores it and reports the run.
//
//   Console console;                                   // standard error, one whole write per line
//   int code = rt.block_on(run_benchmark(root, args, env, {.console = &console}));
//
// Everything is written through the Console; nothing goes to standard output.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio.hpp"
#include "runtime/runtime.hpp"
#include "spoken_commands/final_turns.hpp"
#include "spoken_commands/spoken_commands.hpp"
#include "stt/token_types.hpp"
#include "stt/turn_types.hpp"

namespace quillo::benchmark {

// ---------------------------------------------------------------------------------------------
// Corpus records

struct Turn {
  std::string text;
  std::uint64_t pause_after_ms = 0;
  bool operator==(const Turn&) const = default;
};

struct CorpusSnippet {
  std::int64_t id = 0;
  std::string trigger;
  std::string replacement;
  bool enabled = true;
  bool operator==(const CorpusSnippet&) const = default;
};

struct TestContext {
  std::string language;
  std::vector<std::string> vocabulary;
  std::vector<std::string> known_emails;
  std::optional<std::string> style_preset;
  std::vector<CorpusSnippet> snippets;
  bool operator==(const TestContext&) const = default;
};

struct TestCase {
  std::string id;
  std::string category;
  std::string difficulty;
  std::vector<Turn> turns;
  TestContext context;
  std::string expected_text;
  std::string expected_route;
  std::int32_t expected_score = 0;
  std::string description;
  bool operator==(const TestCase&) const = default;
};

// Reads a corpus text strictly; the error names the place: "missing field `turns` at line 12
// column 5". `read_corpus` prefixes it with "corpus.json: ".
std::expected<std::vector<TestCase>, std::string> parse_corpus(std::string_view text);

// The corpus file under the repository root and the folder of its recordings.
std::filesystem::path corpus_path(const std::filesystem::path& root);
std::filesystem::path recordings_dir(const std::filesystem::path& root);
std::filesystem::path results_path(const std::filesystem::path& root);

// Reads test-formatting/corpus.json under `root`; every error starts with "corpus.json: ".
std::expected<std::vector<TestCase>, std::string> read_corpus(const std::filesystem::path& root);

// ---------------------------------------------------------------------------------------------
// Results records

struct CaseResult {
  std::string id;
  std::string category;
  std::string description;
  std::string stt_output;
  std::string pipeline_output;
  std::string expected_text;
  bool text_match = false;
  double wer = 0.0;
  std::uint64_t stt_latency_ms = 0;
  std::uint64_t pipeline_us = 0;
  std::int32_t score = 0;
  std::vector<std::string> reasons;
  std::string route;
  std::uint64_t turn_count = 0;
  std::optional<std::string> error;
  std::vector<std::string> diagnosis;
  std::vector<std::string> diff_lines;
  bool operator==(const CaseResult&) const = default;
};

struct CategorySummary {
  std::uint64_t total = 0;
  std::uint64_t matches = 0;
  double match_pct = 0.0;
  double avg_wer = 0.0;
  std::uint64_t avg_stt_ms = 0;
  std::uint64_t errors = 0;
  bool operator==(const CategorySummary&) const = default;
};

// The run's totals over the successful results.
struct RunTotals {
  std::uint64_t total = 0;
  std::uint64_t successful = 0;
  std::uint64_t errors = 0;
  std::uint64_t matches = 0;
  double match_pct = 0.0;
  double avg_wer = 0.0;
  std::uint64_t avg_stt_ms = 0;
  std::uint64_t avg_pipeline_us = 0;
  bool operator==(const RunTotals&) const = default;
};

// Categories in byte order of their names.
using CategoryMap = std::map<std::string, CategorySummary>;

struct BenchmarkResults {
  std::string timestamp;
  std::string commit;
  RunTotals totals;
  CategoryMap categories;
  std::vector<CaseResult> results;
};

// The shortest decimal form that reads back to `value`: "100.0", "0.1", "1e16", "1e-7";
// "null" when it is not finite.
std::string format_json_number(double value);
// The results document, two spaces per level, no final line break.
std::string results_json(const BenchmarkResults& results);

// How a failed speech-token request is shown when it stops the run:
// TokenRequestError { status: Some(401), message: "..." }
std::string format_token_request_error(const stt::TokenRequestError& error);

// ---------------------------------------------------------------------------------------------
// Console: every text goes out in one write under one lock, so lines of parallel cases never mix.

class Console {
 public:
  virtual ~Console() = default;
  void write(std::string_view text);

 protected:
  virtual void put(std::string_view text);  // standard error

 private:
  std::mutex mutex_;
};

// Collects everything written, for tests.
class CapturingConsole : public Console {
 public:
  std::string text() const;

 protected:
  void put(std::string_view text) override;

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// ---------------------------------------------------------------------------------------------
// Driver

struct BenchmarkOptions {
  bool verbose = false;
  bool json = false;
  bool exercise_llm = false;
  std::uint64_t parallel = 8;
  std::optional<std::string> category;
  std::optional<std::vector<std::string>> ids;
  std::string api_url;
  std::string jwt_secret;
  std::string user_id;
  std::string user_email;
};

// The largest permit count a batch semaphore takes.
inline constexpr std::uint64_t max_parallel = 2305843009213693951ULL;  // 2^61 - 1

// Reads the flags of the command line (`args[0]` is the program's name); the environment is not
// read here.
BenchmarkOptions parse_command_line(const std::vector<std::string>& args);

// The process environment as raw bytes; a value that is not UTF-8 counts as "not Unicode".
using Environment = std::map<std::string, std::string>;

// The claims in their written order.
struct BenchmarkClaims {
  std::string sub;
  std::string email;
  std::string aud = "access";
  std::string iss = "quillovoice";
  std::uint64_t exp = 0;
};

// A compact HS256 JSON Web Token over `claims`, signed with the bytes of `jwt_secret`.
std::string make_access_token(std::string_view jwt_secret, const BenchmarkClaims& claims);
// The same with `exp` one hour after `now_unix_seconds`.
std::string make_access_token(std::string_view jwt_secret, std::string_view user_id,
                              std::string_view user_email, std::uint64_t now_unix_seconds);

// Unpadded base64url, as JSON Web Tokens write their parts.
std::string base64url(std::string_view bytes);

// What one case task is given.
struct CaseTask {
  TestCase test_case;
  std::size_t position = 0;  // in the selected list, from 0
  std::size_t total = 0;     // selected cases
  std::shared_ptr<const stt::TokenResponse> token;
  std::shared_ptr<const std::filesystem::path> recordings;
  std::shared_ptr<runtime::Semaphore> semaphore;
  std::string api_url;
  std::string access_token;
  bool exercise_llm = false;
  Console* console = nullptr;  // the run's console, shared
  bool debug = false;          // BENCH_DEBUG was set (even empty) and is Unicode
};

using CaseRunner = std::function<runtime::Task<CaseResult>(CaseTask)>;

// ---------------------------------------------------------------------------------------------
// Final-text simulation: the committed turns of one case assembled as a dictation would.

// The rules' state between turns, and the text they built.
struct FinalTextState : spoken_commands::FinalTurnState {
  std::string final_text;
};

// Adds one committed turn at `now` (the run time's clock by default).
void simulate_final_pipeline(std::string_view turn, FinalTextState& state, runtime::TimePoint now);
void simulate_final_pipeline(std::string_view turn, FinalTextState& state);
// Joins a segment to the text: a period before a lower-case continuation goes, one space between.
void append_segment(std::string_view segment, std::string& final_text);

// ---------------------------------------------------------------------------------------------
// Case audio streaming

struct CaseTranscript {
  std::string final_text;
  std::vector<stt::TurnMeta> turns;
  std::string stt_text;
  std::uint64_t stt_latency_ms = 0;
  std::size_t turn_count = 0;
};

struct StreamOptions {
  Console* console = nullptr;  // for the debug traces; none: no traces
  bool debug = false;          // BENCH_DEBUG was set
  // Picks among ready waits (the run time's select); empty: a seeded source.
  std::function<std::size_t(std::size_t bound)> random;
};

// What the collection loop committed, or the "STT error: ..." that ended it first.
struct CollectedTurns {
  std::string final_text;
  std::vector<stt::TurnMeta> turns;
  std::vector<std::string> texts;
  std::optional<std::string> error;
};
// Collects turns until the session ends, the channel closes or 30 s have passed.
runtime::Task<CollectedTurns> collect_turns(runtime::Receiver<stt::SttEvent>& events,
                                            const StreamOptions& options);

// Where the PCM of a recording starts: 8 bytes after the first "data", else 44.
std::size_t pcm_start(std::string_view file);

// Streams one recording through a connection of its own and collects its committed turns.
// Errors: "Read: ...", "connect_streaming: ...", "STT error: ..."; none of them holds the
// recording's path (a case id must not change how a failure is classified).
runtime::Task<std::expected<CaseTranscript, std::string>> stream_case_audio(
    std::filesystem::path recording, std::shared_ptr<const stt::TokenResponse> token, std::string language,
    StreamOptions options);

// Sends the PCM in 6400-byte chunks, then a second of silence, then lets go of the sender.
runtime::Task<void> send_case_audio(std::string pcm, runtime::Sender<audio::AudioChunk> audio_tx);

struct BenchmarkHooks {
  Console* console = nullptr;  // required
  CaseRunner run_case;         // empty: the program's own case evaluation
  // The results file's commit id; empty: `git rev-parse --short HEAD`.
  std::function<std::string()> commit_id;
  // The default web-service address when BENCHMARK_API_URL is unset or not Unicode.
  std::string default_api_url;
  // Limit of one speech-token request.
  runtime::Duration token_timeout = std::chrono::seconds(30);
};

// The whole program but its entry point. Returns the exit status: 0 after a completed run,
// 1 on a stop, 2 for a --parallel out of range.
runtime::Task<int> run_benchmark(std::filesystem::path root, std::vector<std::string> args, Environment env,
                                 BenchmarkHooks hooks);

// One case from its permit to its console lines and result record.
runtime::Task<CaseResult> run_case(CaseTask task);

// After the sort: the summary, the results file with --json, the final empty line. Returns the
// exit status (1 when the results file cannot be written).
runtime::Task<int> report_run(Console& console, const std::vector<CaseResult>& results,
                              const BenchmarkOptions& options, const std::filesystem::path& root,
                              const BenchmarkHooks& hooks);

// Sorts results back into the order of `selected` (by id, the later position winning for a
// repeated id; unknown ids last), stably.
void sort_results(std::vector<CaseResult>& results, const std::vector<TestCase>& selected);

// ---------------------------------------------------------------------------------------------
// Scoring and diagnosis (pure)

// Lower-cased (full Unicode), everything but alphanumerics and white space deleted, split.
std::vector<std::string> wer_words(std::string_view text);
// Word-level edit distance over the reference's word count, in percent.
double word_error_rate(std::string_view reference, std::string_view hypothesis);
std::vector<std::string> diagnose_case(std::string_view expected, std::string_view output,
                                       std::string_view reference, std::string_view hypothesis,
                                       std::int32_t score, std::int32_t expected_score,
                                       std::string_view route, std::string_view expected_route);
std::vector<std::string> line_diff(std::string_view expected, std::string_view output);

// ---------------------------------------------------------------------------------------------
// Case evaluation

// The local passes of a case over its final text: the text, the score and its reasons.
struct LocalPipeline {
  std::string text;
  std::int32_t score = 0;
  std::vector<std::string> reasons;
};
LocalPipeline run_local_pipeline(std::string_view final_text, const TestContext& context,
                                 const std::vector<stt::TurnMeta>& turns);
// The diagnosis line of a speech failure, by the first substring that matches.
std::string classify_stt_error(std::string_view error);
// The web-service formatter: the replacement text, or the issue line to add.
runtime::Task<std::expected<std::string, std::string>> llm_format(std::string api_url,
                                                                  std::string access_token, std::string text,
                                                                  std::int32_t score,
                                                                  std::vector<std::string> reasons,
                                                                  runtime::Duration limit);
// The console lines of a finished case (result line, and detail lines on a mismatch).
std::string case_console_lines(const CaseResult& result, std::size_t position, std::size_t total);
// A text padded with spaces to `width` code points (never cut).
std::string pad_right(std::string_view text, std::size_t width);

// ---------------------------------------------------------------------------------------------
// Summary and results file

// Totals over the successful results and categories over all.
RunTotals compute_totals(const std::vector<CaseResult>& results);
CategoryMap compute_categories(const std::vector<CaseResult>& results);

// Prints the results block, the category table, the mismatches and the failure causes.
void print_summary(Console& console, const RunTotals& totals, const CategoryMap& categories,
                   const std::vector<CaseResult>& results, bool verbose);

// Writes the results file whole (temporary file and rename); the error carries the system's text.
std::expected<std::filesystem::path, std::string> write_results_file(const std::filesystem::path& root,
                                                                     const BenchmarkResults& results);

// `git rev-parse --short HEAD` in the current folder, trimmed; empty when git cannot start.
std::string git_commit_id();

}  // namespace quillo::benchmark

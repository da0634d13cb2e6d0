// The run's totals, the console summary and the results file.
#include <chrono>

#include <fmt/core.h>

#include <algorithm>

#include "benchmark/benchmark.hpp"
#include "platform/processes.hpp"
#include "text/text.hpp"

namespace quillo::benchmark {

// Cases with an error count in total and errors only; the percentage and averages are taken over
// the successful ones. With 10 cases, 2 errors and 6 matches, match_pct is 6 / 8 = 75.
RunTotals compute_totals(const std::vector<CaseResult>& results) {
  RunTotals t;
  t.total = results.size();
  double wer_sum = 0.0;
  std::uint64_t stt_sum = 0;
  std::uint64_t pipeline_sum = 0;
  for (const auto& r : results) {
    if (r.error) continue;
    ++t.successful;
    if (r.text_match) ++t.matches;
    wer_sum += r.wer;
    stt_sum += r.stt_latency_ms;
    pipeline_sum += r.pipeline_us;
  }
  t.errors = t.total - t.successful;
  // Without a successful case the averages keep their initial values instead of dividing by zero.
  if (t.successful > 0) {
    const double n = static_cast<double>(t.successful);
    t.match_pct = static_cast<double>(t.matches) / n * 100.0;
    t.avg_wer = wer_sum / n;
    // Integer division drops the fraction: 1000 ms over 3 cases gives 333.
    t.avg_stt_ms = stt_sum / t.successful;
    t.avg_pipeline_us = pipeline_sum / t.successful;
  }
  return t;
}

// Applies the rules of compute_totals to each category. The running sums stay in a map of their
// own, and the averages are filled in by a second pass once the counts are final.
CategoryMap compute_categories(const std::vector<CaseResult>& results) {
  struct Sums {
    double wer = 0.0;
    std::uint64_t stt = 0;
  };
  CategoryMap categories;
  std::map<std::string, Sums> sums;
  for (const auto& r : results) {
    // Creates the entry on a category's first case, before the error check, so a category with
    // nothing but errors still gets its row.
    auto& c = categories[r.category];
    ++c.total;
    if (r.error) {
      ++c.errors;
      continue;
    }
    if (r.text_match) ++c.matches;
    sums[r.category].wer += r.wer;
    sums[r.category].stt += r.stt_latency_ms;
  }
  for (auto& [name, c] : categories) {
    const std::uint64_t n = c.total - c.errors;
    // Nothing but errors in this category: its averages stay at their initial values.
    if (n == 0) continue;
    c.match_pct = static_cast<double>(c.matches) / static_cast<double>(n) * 100.0;
    c.avg_wer = sums[name].wer / static_cast<double>(n);
    c.avg_stt_ms = sums[name].stt / n;
  }
  return categories;
}

namespace {

// Repeats whole pieces, not bytes: the rule characters take three bytes each in UTF-8, so 60 of
// them make 180 bytes.
std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// Counts characters rather than bytes, so text outside ASCII lines up too. "75.0" at width 6 gets
// two spaces in front; a text that is already wider comes back uncut.
std::string pad_left(std::string_view text, std::size_t width) {
  std::string out;
  for (std::size_t n = text::char_count(text); n < width; ++n) out += ' ';
  return out + std::string(text);
}

// One decimal, the nearest to the exact double, ties to even (what printf's rounding does).
std::string one_decimal(double value) { return fmt::format("{:.1f}", value); }

}  // namespace

// Builds the whole summary in one string and writes it with a single call at the end.
void print_summary(Console& console, const RunTotals& totals, const CategoryMap& categories,
                   const std::vector<CaseResult>& results, bool verbose) {
  std::string out = fmt::format("\n{}\nRESULTS\n{}\n", repeat("\u2550", 60), repeat("\u2550", 60));
  out +=
      fmt::format("Total: {} | Match: {} ({}%) | WER: {}% | STT: {}ms | Pipeline: {}\u03bcs | Errors: {}\n",
                  totals.total, totals.matches, one_decimal(totals.match_pct), one_decimal(totals.avg_wer),
                  totals.avg_stt_ms, totals.avg_pipeline_us, totals.errors);
  out += fmt::format("\n  {} {:>5} {:>7} {:>7} {:>7} {:>6}\n", pad_right("Category", 25), "Cases", "Match%",
                     "WER", "STT ms", "Errs");
  out += fmt::format("  {}\n", repeat("\u2500", 58));
  for (const auto& [name, c] : categories) {
    out += fmt::format("  {} {:>5} {}% {}% {:>5}ms {:>6}\n", pad_right(name, 25), c.total,
                       pad_left(one_decimal(c.match_pct), 6), pad_left(one_decimal(c.avg_wer), 6),
                       c.avg_stt_ms, c.errors);
  }

  auto is_mismatch_line = [](const std::string& line) {
    return line.starts_with("SCORE_MISMATCH") || line.starts_with("ROUTE_MISMATCH");
  };
  // Holds pointers into results, which stays unchanged for the whole call.
  std::vector<const CaseResult*> mismatched;
  for (const auto& r : results) {
    if (r.error) continue;
    // A case enters once, however many of its lines match; the verbose list below prints each
    // matching line.
    if (std::any_of(r.diagnosis.begin(), r.diagnosis.end(), is_mismatch_line)) mismatched.push_back(&r);
  }
  if (!mismatched.empty()) {
    out += fmt::format("\nScore/route mismatches: {} cases\n", mismatched.size());
    if (verbose) {
      for (const auto* r : mismatched) {
        for (const auto& line : r->diagnosis) {
          if (is_mismatch_line(line)) out += fmt::format("  {} \u2192 {}\n", r->id, line);
        }
      }
    }
  }

  // An ordered map, so the causes are printed sorted by name.
  std::map<std::string, std::size_t> causes;
  bool any_failing = false;
  for (const auto& r : results) {
    // Errored cases are left out here, as they have no text comparison to explain.
    if (r.error || r.text_match) continue;
    any_failing = true;
    // The cause is the part before the first colon: "SCORE_MISMATCH: x" counts under
    // "SCORE_MISMATCH". Without a colon, find returns npos and the whole line is the cause.
    for (const auto& line : r.diagnosis) ++causes[line.substr(0, line.find(':'))];
  }
  if (any_failing) {
    out += "\nFailure causes:\n";
    for (const auto& [kind, count] : causes)
      out += fmt::format("  {} {:>4} cases\n", pad_right(kind, 20), count);
  }
  console.write(out);
}

// Prints the summary first and writes the results file only with options.json. The returned code
// is 1 only when that write fails; mismatches and errored cases leave it at 0. The reference
// parameters must outlive the task.
runtime::Task<int> report_run(Console& console, const std::vector<CaseResult>& results,
                              const BenchmarkOptions& options, const std::filesystem::path& root,
                              const BenchmarkHooks& hooks) {
  RunTotals totals = compute_totals(results);
  CategoryMap categories = compute_categories(results);
  // Has to run before categories is moved into the results record below.
  print_summary(console, totals, categories, results, options.verbose);
  if (options.json) {
    auto* rt = runtime::Runtime::current();
    // A hook, when set, supplies the commit id in place of git. Either one runs on the blocking
    // pool, because starting git and waiting for it would hold up the runtime's thread.
    auto commit_source = hooks.commit_id ? hooks.commit_id : std::function<std::string()>(&git_commit_id);
    std::string commit = co_await rt->spawn_blocking(std::move(commit_source));
    BenchmarkResults file{.timestamp = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                          std::chrono::system_clock::now().time_since_epoch())
                                                          .count()),
                          .commit = std::move(commit),
                          .totals = totals,
                          .categories = std::move(categories),
                          .results = results};
    // The job owns copies of the path and the record, so it does not depend on the caller's data
    // while it runs on another thread.
    auto job = [root, file = std::move(file)] { return write_results_file(root, file); };
    auto written = co_await rt->spawn_blocking(std::move(job));
    if (!written) {
      console.write(fmt::format("Failed to write {}: {}\n", results_path(root).string(), written.error()));
      co_return 1;
    }
    console.write(fmt::format("\nSaved: {}\n", written->string()));
  }
  console.write("\n");
  co_return 0;
}

// Returns an empty string when git cannot be run. The trim removes the line break that git prints
// after the id.
std::string git_commit_id() {
  auto result = platform::processes()->run(platform::ProcessRequest{
      .program = "git", .args = {"rev-parse", "--short", "HEAD"}, .stdin_text = std::string()});
  if (!result) return {};
  return std::string(text::trim(text::sanitize_utf8(result->stdout_text)));
}

}  // namespace quillo::benchmark

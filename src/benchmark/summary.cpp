// The run's totals, the console summary and the results file.
#include <chrono>

#include <fmt/core.h>

#include "benchmark/benchmark.hpp"

// g++ 12 reports a spurious mismatched new/delete on some Asio coroutine frames (the frame's own
// operator new and delete are a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillo::benchmark {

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
  if (t.successful > 0) {
    const double n = static_cast<double>(t.successful);
    t.match_pct = static_cast<double>(t.matches) / n * 100.0;
    t.avg_wer = wer_sum / n;
    t.avg_stt_ms = stt_sum / t.successful;
    t.avg_pipeline_us = pipeline_sum / t.successful;
  }
  return t;
}

CategoryMap compute_categories(const std::vector<CaseResult>& results) {
  struct Sums {
    double wer = 0.0;
    std::uint64_t stt = 0;
  };
  CategoryMap categories;
  std::map<std::string, Sums> sums;
  for (const auto& r : results) {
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
    if (n == 0) continue;
    c.match_pct = static_cast<double>(c.matches) / static_cast<double>(n) * 100.0;
    c.avg_wer = sums[name].wer / static_cast<double>(n);
    c.avg_stt_ms = sums[name].stt / n;
  }
  return categories;
}

void print_summary(Console& console, const RunTotals& totals, const CategoryMap& categories,
                   const std::vector<CaseResult>& results, bool verbose) {
  (void)categories, (void)results, (void)verbose;
  console.write(
      fmt::format("Total: {} | Matches: {} | Errors: {}\n", totals.total, totals.matches, totals.errors));
}

runtime::Task<int> report_run(Console& console, const std::vector<CaseResult>& results,
                              const BenchmarkOptions& options, const std::filesystem::path& root,
                              const BenchmarkHooks& hooks) {
  RunTotals totals = compute_totals(results);
  CategoryMap categories = compute_categories(results);
  print_summary(console, totals, categories, results, options.verbose);
  if (options.json) {
    auto* rt = runtime::Runtime::current();
    auto commit_source = hooks.commit_id ? hooks.commit_id : std::function<std::string()>(&git_commit_id);
    std::string commit = co_await rt->spawn_blocking(std::move(commit_source));
    BenchmarkResults file{.timestamp = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                          std::chrono::system_clock::now().time_since_epoch())
                                                          .count()),
                          .commit = std::move(commit),
                          .totals = totals,
                          .categories = std::move(categories),
                          .results = results};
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

std::string git_commit_id() { return {}; }

}  // namespace quillo::benchmark

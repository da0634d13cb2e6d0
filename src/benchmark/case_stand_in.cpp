// Stand-in for the case evaluation until it is built: every case ends with an error result.
#include "benchmark/benchmark.hpp"

// g++ 12 reports a spurious mismatched new/delete on some Asio coroutine frames (the frame's own
// operator new and delete are a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillo::benchmark {

runtime::Task<CaseResult> run_case(CaseTask task) {
  auto permit = co_await task.semaphore->acquire();
  CaseResult r;
  r.id = task.test_case.id;
  r.category = task.test_case.category;
  r.description = task.test_case.description;
  r.expected_text = task.test_case.expected_text;
  r.wer = 100.0;
  r.route = "error";
  r.error = "case evaluation is not built yet";
  co_return r;
}

}  // namespace quillo::benchmark

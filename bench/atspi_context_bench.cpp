// One whole context capture of a dictation from a real GTK application over the accessibility
// bus: gather_context for the test application's focused field (the focus found through the
// window manager's foreground window, the field's text, caret and neighbours read, the terms
// drawn), 200 times. Reported as counters median_ms and p95_ms. It needs a display with a window
// manager and the accessibility bus, which bench/atspi_context.sh sets up:
//
//   cmake --build build --target bench_atspi_context a11y_target && bash bench/atspi_context.sh
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "context/context.hpp"
#include "desktop/a11y_target_app.hpp"
#include "dictation/dictation.hpp"
#include "log/log.hpp"
#include "platform/accessibility.hpp"

namespace {

using namespace std::chrono_literals;

constexpr int captures = 200;

double at(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

void BM_WholeContextCapture(benchmark::State& state) {
  const std::filesystem::path target_app =
      std::filesystem::path(QUILLO_BINARY_DIR) / "tests/desktop/a11y_target";
  if (!std::filesystem::exists(target_app)) {
    state.SkipWithError("build a11y_target first");
    return;
  }
  quillo::log::set_stdout_enabled(std::getenv("BENCH_LOG") != nullptr);
  auto backend = quillo::platform::make_system_accessibility();
  quillo::platform::set_accessibility(backend);

  // The test application, the caret after "Zanzibar".
  quillo::test::A11yTargetApp app(target_app.string(), {"--caret", "21"});
  const auto pid = app.pid();

  // Wait until the field is readable, then measure.
  std::optional<quillo::dictation::DictationTarget> target;
  for (int i = 0; i < 150; ++i) {
    target = quillo::dictation::capture_foreground_target();
    if (target && target->process_id == pid &&
        quillo::context::gather_context(*target).cursor.text_before_cursor)
      break;
    target.reset();
    std::this_thread::sleep_for(100ms);
  }
  if (!target) {
    state.SkipWithError("the test application's field cannot be read (no accessibility bus?)");
  } else {
    std::vector<double> millis;
    for (auto _ : state) {
      const auto begin = std::chrono::steady_clock::now();
      const auto context = quillo::context::gather_context(*target);
      const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - begin;
      benchmark::DoNotOptimize(context);
      state.SetIterationTime(took.count() / 1000.0);
      millis.push_back(took.count());
    }
    state.counters["median_ms"] = at(millis, 0.5);
    state.counters["p95_ms"] = at(millis, 0.95);
  }
  quillo::platform::set_accessibility(nullptr);
}

}  // namespace

BENCHMARK(BM_WholeContextCapture)->Iterations(captures)->UseManualTime()->Unit(benchmark::kMillisecond);

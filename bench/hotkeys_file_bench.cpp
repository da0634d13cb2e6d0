// Reading hotkeys.json at start-up: normalize_hotkey over a long hand-written value, which must
// grow linearly with its length (a value of 80,000 "Control+Win+" repeats once took over a second).
#include <benchmark/benchmark.h>

#include <string>

#include "hotkeys/config.hpp"

namespace {

void NormalizeHotkey(benchmark::State& state) {
  std::string value;
  for (std::int64_t i = 0; i < state.range(0); ++i) value += "Control+Win+Meta+Command+";
  for (auto _ : state) benchmark::DoNotOptimize(quillo::hotkeys::normalize_hotkey(value));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(NormalizeHotkey)->RangeMultiplier(8)->Range(1000, 64000)->Complexity(benchmark::oN);

}  // namespace

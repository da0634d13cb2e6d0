// One level tick of the tray animation with a redraw: push_tray_level with a level that changes
// the bars, which renders the 44 x 44 picture and hands it to the main thread. Target: under 20 µs.
// Also the render alone, and the whole path with the main thread's job that sets the picture (the
// fake shell's tray keeps it). The "redraws" counter shows every push drew.
#include <benchmark/benchmark.h>

#include "platform/fake/fake_shell.hpp"
#include "windows/tray_anim.hpp"

namespace {

using namespace quillo;

std::shared_ptr<platform::fake::FakeShell> shell_with_tray() {
  auto shell = platform::fake::FakeShell::build({}, {}, {.open_log_file = false}).value();
  platform::TrayConfig tray;
  tray.id = "quillo-tray";
  (void)shell->build_tray(std::move(tray));
  return shell;
}

// Loud and silent in turn: the bars move, so the quantised bytes change on every push.
double level_at(std::int64_t i) { return i % 2 == 0 ? 0.6 : 0.0; }

void BM_PushWithRedraw(benchmark::State& state) {
  auto shell = shell_with_tray();
  windows::TrayWaveform waveform;
  std::int64_t i = 0;
  std::size_t drawn = 0;
  for (auto _ : state) {
    const auto before = waveform.last_drawn;
    windows::push_tray_level(waveform, shell, level_at(i++));
    drawn += before != waveform.last_drawn;
    if (i % 64 == 0) {
      state.PauseTiming();
      shell->run_main_thread_work();
      state.ResumeTiming();
    }
  }
  state.counters["redraws"] = benchmark::Counter(static_cast<double>(drawn) / static_cast<double>(i));
}
BENCHMARK(BM_PushWithRedraw);

void BM_PushRedrawAndSetOnTheMainThread(benchmark::State& state) {
  auto shell = shell_with_tray();
  windows::TrayWaveform waveform;
  std::int64_t i = 0;
  for (auto _ : state) {
    windows::push_tray_level(waveform, shell, level_at(i++));
    shell->run_main_thread_work();
  }
}
BENCHMARK(BM_PushRedrawAndSetOnTheMainThread);

void BM_RenderIdle(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(windows::render_tray_icon(windows::tray_idle_shape));
}
BENCHMARK(BM_RenderIdle);

}  // namespace

// One level tick of the tray animation with a redraw: push_tray_level with a level that changes
// the bars, which renders the 44 x 44 picture and hands it to the main thread. Target: under 20 µs.
// Also the render alone, and the whole path with the main thread's job that sets the picture (the
// fake shell's tray keeps it). The "redraws" counter (drawings per push) shows every push drew.
#include <benchmark/benchmark.h>

#include "platform/fake/fake_shell.hpp"
#include "platform/shell.hpp"
#include "tray/tray_anim.hpp"

namespace {

using namespace quillo;

std::shared_ptr<platform::fake::FakeShell> shell_with_tray() {
  auto shell = platform::fake::FakeShell::build({}, {}, {.open_log_file = false}).value();
  platform::TrayConfig tray;
  tray.id = "quillo-tray";
  (void)shell->build_tray(std::move(tray));
  return shell;
}

// Two states the level ticks start from in turn, each with a level that moves its bars: a fresh
// state pushed loud, and a loud one pushed silent. Every push then draws.
struct Starts {
  tray::TrayWaveform fresh;
  tray::TrayWaveform loud;
  Starts() {
    auto shell = shell_with_tray();
    for (int i = 0; i < 100; ++i) tray::push_tray_level(loud, shell, 0.5);
    loud.smoothed = 0.0;  // the bars still stand loud; the next silent tick drops them
  }
  tray::TrayWaveform at(std::int64_t i, double& level) const {
    level = i % 2 == 0 ? 0.5 : 0.0;
    return i % 2 == 0 ? fresh : loud;
  }
};

void BM_PushWithRedraw(benchmark::State& state) {
  auto shell = shell_with_tray();
  const Starts starts;
  std::int64_t i = 0;
  std::size_t drawn = 0;
  for (auto _ : state) {
    double level = 0;
    tray::TrayWaveform waveform = starts.at(i++, level);
    tray::push_tray_level(waveform, shell, level);
    if (i % 64 == 0) {
      state.PauseTiming();
      drawn += shell->run_main_thread_work();
      state.ResumeTiming();
    }
  }
  drawn += shell->run_main_thread_work();
  state.counters["redraws"] = benchmark::Counter(static_cast<double>(drawn) / static_cast<double>(i));
}
BENCHMARK(BM_PushWithRedraw);

void BM_PushRedrawAndSetOnTheMainThread(benchmark::State& state) {
  auto shell = shell_with_tray();
  const Starts starts;
  std::int64_t i = 0;
  for (auto _ : state) {
    double level = 0;
    tray::TrayWaveform waveform = starts.at(i++, level);
    tray::push_tray_level(waveform, shell, level);
    shell->run_main_thread_work();
  }
}
BENCHMARK(BM_PushRedrawAndSetOnTheMainThread);

void BM_RenderIdle(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tray::render_tray_icon(tray::tray_idle_shape));
}
BENCHMARK(BM_RenderIdle);

}  // namespace

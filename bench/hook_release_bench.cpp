// How long the keyboard hook's thread is held by the release of the push-to-talk chord while a
// dictation records from a real PortAudio stream: the time from the release event entering the
// hook procedure to the procedure's return. Every key event of the desktop waits behind it.
// Target: under 1 ms at the median and at p99.
//
// The whole program runs in this process against the loopback web-service and speech doubles;
// the microphone is the system's audio host on the test PulseAudio server, so the benchmark
// needs the server that scripts/test-env.d/pulseaudio.sh starts:
//   cmake --build build --target bench_hook_release
//   bash -c 'source scripts/test-env.d/pulseaudio.sh && build/bench_hook_release'
// Each iteration presses Ctrl+Shift through the hook engine (its 50 ms confirmation on virtual
// time), waits until the speech double hears audio, releases Shift (timed) and Ctrl, and waits
// until the dictation is complete and idle. Counters: median_us, p99_us, max_us.
//   BENCH_SAMPLES=1 build/bench_hook_release   # every sample (µs, sorted) on standard error
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "dictation/whole_dictation_rig.hpp"
#include "hotkeys/hook.hpp"
#include "log/log.hpp"
#include "platform/fake/keyboard_hook.hpp"
#include "platform/fake/manual_clock.hpp"

namespace {

using namespace std::chrono_literals;
using quillo::dictation::test::RigOptions;
using quillo::dictation::test::WholeDictationRig;
namespace platform = quillo::platform;
namespace vk = platform::vk;

constexpr int dictations = 40;

// The hook engine on a simulated hook whose procedure this thread runs, as the hook thread
// would: each event goes through the procedure, then into the key state it reads.
struct Hook {
  std::shared_ptr<platform::fake::FakeKeyboardHook> keys =
      std::make_shared<platform::fake::FakeKeyboardHook>();
  std::shared_ptr<platform::fake::VirtualDelayedCalls> confirmations =
      std::make_shared<platform::fake::VirtualDelayedCalls>();
  std::shared_ptr<quillo::hotkeys::HookEngine> engine =
      quillo::hotkeys::HookEngine::create(keys, confirmations);

  Hook() { quillo::hotkeys::set_engine(engine); }
  ~Hook() { quillo::hotkeys::set_engine(nullptr); }

  // The time the procedure took.
  std::chrono::nanoseconds deliver(std::uint16_t key, bool down) {
    const auto begin = std::chrono::steady_clock::now();
    const platform::HookDecision decision = engine->keyboard_hook_proc({key, down, false});
    const auto took = std::chrono::steady_clock::now() - begin;
    if (decision == platform::HookDecision::pass) keys->set_key_state(key, down);
    return took;
  }
};

// One dictation; the release's time in `took`, false when it did not finish.
bool dictate(WholeDictationRig& rig, Hook& hook, std::size_t index, std::chrono::nanoseconds& took) {
  hook.deliver(vk::left_control, true);
  hook.deliver(vk::left_shift, true);
  hook.confirmations->advance(50ms);
  if (!WholeDictationRig::wait_until([&] { return rig.state().dictation.dictation_state().is_recording(); }))
    return false;
  if (!WholeDictationRig::wait_until([&] {
        const auto c = rig.speech().connections();
        return c.size() > index && !c[index].binary_frames.empty();
      }))
    return false;
  took = hook.deliver(vk::left_shift, false);
  hook.deliver(vk::left_control, false);
  return WholeDictationRig::wait_until(
      [&] { return rig.payloads("dictation-complete").size() > index && rig.is_idle(); });
}

void BM_HookReleaseWithPortAudio(benchmark::State& state) {
  const char* pulse = std::getenv("QUILLO_PULSE_STATUS");
  if (!pulse || std::string_view(pulse) != "running") {
    state.SkipWithError("no test PulseAudio server (source scripts/test-env.d/pulseaudio.sh)");
    return;
  }
  quillo::log::set_stdout_enabled(std::getenv("BENCH_LOG") != nullptr);
  platform::set_audio_host(nullptr);
  quillo::platform::fake::ManualClock clock;
  RigOptions options;
  options.clock = &clock;
  options.audio_host = platform::audio_host();  // the system's: PortAudio
  WholeDictationRig rig(std::move(options));
  rig.speech().set_content_chooser([](std::size_t, const std::vector<std::uint8_t>&) {
    return quillo::dictation::test::dictation_script("Hello from the hook benchmark.");
  });
  Hook hook;
  quillo::hotkey_actions::reregister_win_hotkey_bindings(rig.app());

  std::size_t index = 0;
  std::chrono::nanoseconds took{};
  if (!dictate(rig, hook, index++, took)) {
    state.SkipWithError("the warm-up dictation did not finish");
    return;
  }
  std::vector<double> micros;
  for (auto _ : state) {
    if (!dictate(rig, hook, index++, took)) {
      state.SkipWithError("a dictation did not finish");
      return;
    }
    const double us = std::chrono::duration<double, std::micro>(took).count();
    micros.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  std::sort(micros.begin(), micros.end());
  if (std::getenv("BENCH_SAMPLES")) {
    for (double us : micros) std::fprintf(stderr, "%.1f ", us);
    std::fprintf(stderr, "\n");
  }
  const auto n = micros.size();
  // Nearest rank.
  const auto rank = [&](double p) {
    return micros[static_cast<std::size_t>(std::ceil(p * static_cast<double>(n))) - 1];
  };
  state.counters["median_us"] = n % 2 ? micros[n / 2] : (micros[n / 2 - 1] + micros[n / 2]) / 2;
  state.counters["p99_us"] = rank(0.99);
  state.counters["max_us"] = micros.back();
}
BENCHMARK(BM_HookReleaseWithPortAudio)
    ->Iterations(dictations)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

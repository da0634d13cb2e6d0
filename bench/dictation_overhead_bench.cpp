// The program's own overhead in a whole dictation: 50 push-to-talk dictations in one process
// against the loopback web-service and speech doubles, the speech double answering at once.
// Each iteration's time is hotkey release -> the focused application receiving the paste. The
// paste's prescribed waits (the 50 ms before Ctrl+V, the clipboard retries) run on a manual
// clock and take no real time, and the doubles add no delay of their own, so what is left is
// the program's work, loopback round trips and the one wait of the session itself: after the
// stop, the audio bridge gives the capture's last buffers 50 ms before it forwards them (it
// skips the wait when it sees the capture end before the stop, so a dictation under 50 ms did
// not wait). Reported as counters:
//   median_us, p95_us                 release -> paste, over the 50 dictations
//   own_median_us, own_p95_us         the same less that 50 ms where it was waited: the
//                                     program's own overhead
//   allocs_per_dictation              heap allocations from the press to dictation-complete
//   allocs_release_to_paste           the same from the release to the paste
// Allocations on the doubles' threads and on the driving thread are not counted, nor those that
// bypass operator new (OpenSSL's, for one). The driving thread sleeps from the release to the
// paste, so it takes no processor time from the dictation. Under callgrind only the windows
// from release to paste are counted: the instruction count is repeatable where times are not.
//
//   cmake --build build --target bench_dictation_overhead && build/bench_dictation_overhead
//   BENCH_LOG=1 build/bench_dictation_overhead      # with the program's log on standard output
//   BENCH_SAMPLES=1 build/bench_dictation_overhead  # every sample (µs, sorted) on standard error
//   valgrind --tool=callgrind --instr-atstart=no build/bench_dictation_overhead
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#endif

#include "dictation/whole_dictation_rig.hpp"
#include "log/log.hpp"
#include "platform/fake/manual_clock.hpp"

namespace {

std::atomic<std::uint64_t> allocations{0};
thread_local bool not_counted = false;

}  // namespace

void* operator new(std::size_t size) {
  if (!not_counted) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace std::chrono_literals;
using quillo::dictation::test::RigOptions;
using quillo::dictation::test::WholeDictationRig;

constexpr int dictations = 50;
constexpr double bridge_flush_wait_us = 50'000;

// The pastes so far, told by the pasting thread: the driving thread sleeps until the paste
// instead of polling, so it takes no turns on the processors the dictation runs on.
class PasteCount {
 public:
  void add() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  bool wait_beyond(std::size_t seen) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return count_ > seen; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
};

// One dictation; false when it did not finish.
bool dictate(WholeDictationRig& rig, PasteCount& pasted, std::size_t index,
             std::chrono::steady_clock::time_point& released, std::uint64_t& allocs_at_release) {
  rig.press();
  if (!WholeDictationRig::wait_until([&] { return rig.state().dictation.dictation_state().is_recording(); }))
    return false;
  if (!rig.speak()) return false;
  if (!WholeDictationRig::wait_until([&] {
        const auto c = rig.speech().connections();
        return c.size() > index && !c[index].binary_frames.empty();
      }))
    return false;
  const std::size_t pastes = pasted.count();
  allocs_at_release = allocations.load();
  released = std::chrono::steady_clock::now();
  CALLGRIND_START_INSTRUMENTATION;
  rig.release();
  return pasted.wait_beyond(pastes) && WholeDictationRig::wait_until([&] {
           return rig.payloads("dictation-complete").size() > index && rig.is_idle();
         });
}

void BM_WholeDictationOverhead(benchmark::State& state) {
  not_counted = true;  // the driving thread
  quillo::log::set_stdout_enabled(std::getenv("BENCH_LOG") != nullptr);
  quillo::platform::fake::ManualClock clock;
  RigOptions options;
  options.speech = quillo::dictation::test::spoken_audio(0.3);
  options.clock = &clock;
  WholeDictationRig rig(std::move(options));
  rig.speech().set_content_chooser([](std::size_t, const std::vector<std::uint8_t>&) {
    not_counted = true;  // the speech double's thread
    return quillo::dictation::test::dictation_script("Hello from the benchmark.");
  });
  rig.web().handle("POST", "/stt/token", [&rig](const quillo::test::RecordedRequest&) {
    not_counted = true;  // the web double's thread
    return quillo::test::Answer::json(200, rig.token_body());
  });

  std::atomic<std::uint64_t> allocs_at_paste{0};
  std::atomic<std::int64_t> pasted_ns{0};
  PasteCount pasted;
  rig.focused_app().on_paste = [&] {
    pasted_ns.store(std::chrono::steady_clock::now().time_since_epoch().count());
    allocs_at_paste.store(allocations.load());
    CALLGRIND_STOP_INSTRUMENTATION;
    pasted.add();
  };

  // One dictation first, so that every thread of the program and of the doubles exists.
  std::size_t index = 0;
  std::chrono::steady_clock::time_point released;
  std::uint64_t at_release = 0;
  if (!dictate(rig, pasted, index++, released, at_release)) {
    state.SkipWithError("the warm-up dictation did not finish");
    return;
  }

  std::vector<double> micros;
  std::uint64_t whole_allocs = 0;
  std::uint64_t window_allocs = 0;
  for (auto _ : state) {
    const std::uint64_t at_press = allocations.load();
    const std::size_t pastes = rig.focused_app().pastes();
    if (!dictate(rig, pasted, index++, released, at_release) || rig.focused_app().pastes() != pastes + 1) {
      state.SkipWithError("a dictation did not finish with one paste");
      return;
    }
    whole_allocs += allocations.load() - at_press;
    window_allocs += allocs_at_paste.load() - at_release;
    const auto took =
        std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(pasted_ns.load())) -
        released;
    const double us = std::chrono::duration<double, std::micro>(took).count();
    micros.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  std::vector<double> own;
  for (double us : micros) own.push_back(us >= bridge_flush_wait_us ? us - bridge_flush_wait_us : us);
  std::sort(micros.begin(), micros.end());
  std::sort(own.begin(), own.end());
  if (std::getenv("BENCH_SAMPLES")) {
    for (double us : micros) std::fprintf(stderr, "%.0f ", us);
    std::fprintf(stderr, "\n");
  }
  const auto n = micros.size();
  const auto median = [n](const std::vector<double>& v) {
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  };
  // Nearest rank: the 48th of 50.
  const auto p95 = [n](const std::vector<double>& v) {
    return v[static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(n))) - 1];
  };
  state.counters["median_us"] = median(micros);
  state.counters["p95_us"] = p95(micros);
  state.counters["own_median_us"] = median(own);
  state.counters["own_p95_us"] = p95(own);
  state.counters["allocs_per_dictation"] = static_cast<double>(whole_allocs) / static_cast<double>(n);
  state.counters["allocs_release_to_paste"] = static_cast<double>(window_allocs) / static_cast<double>(n);
}
BENCHMARK(BM_WholeDictationOverhead)->Iterations(dictations)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

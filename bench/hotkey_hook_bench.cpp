// The keyboard-hook procedure holds up every key event of the session: per event, with the four
// default bindings, for a letter that matches nothing and for a modifier event. Target: under
// 1 µs per event and no heap allocation on either path (the "allocs/event" counter).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "hotkeys/hook.hpp"
#include "platform/fake/keyboard_hook.hpp"

namespace {

std::atomic<long> allocations{0};

}  // namespace

// Counts every allocation of the process (the replaced global operator new; the matching
// deletes free what it returned).
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace quillo;
namespace vk = platform::vk;

struct DefaultBindings {
  std::shared_ptr<platform::fake::FakeKeyboardHook> hook =
      std::make_shared<platform::fake::FakeKeyboardHook>();
  std::shared_ptr<hotkeys::HookEngine> engine =
      hotkeys::HookEngine::create(hook, std::make_shared<platform::fake::VirtualDelayedCalls>());
  DefaultBindings() {
    engine->register_win_hotkey_binding(
        "ctrl+shift", [] {}, [] {});
    engine->register_win_hotkey_binding(
        "control+alt+super+Enter", [] {}, [] {});
    engine->register_win_hotkey_binding(
        "control+alt+Space", [] {}, [] {});
    engine->register_win_hotkey_binding(
        "control+alt+KeyV", [] {}, [] {});
    engine->set_key_observer([](std::uint16_t, bool, bool, bool, bool) {});
  }
};

void run_events(benchmark::State& state, platform::HookEvent first, platform::HookEvent second) {
  DefaultBindings bindings;
  const long before = allocations.load();
  std::int64_t events = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bindings.engine->keyboard_hook_proc(first));
    benchmark::DoNotOptimize(bindings.engine->keyboard_hook_proc(second));
    events += 2;
  }
  state.SetItemsProcessed(events);
  state.counters["allocs/event"] =
      benchmark::Counter(static_cast<double>(allocations.load() - before) / static_cast<double>(events));
}

void BM_NonMatchingLetter(benchmark::State& state) {
  run_events(state, {vk::letter('k'), true, false}, {vk::letter('k'), false, false});
}
BENCHMARK(BM_NonMatchingLetter);

// Ctrl alone: compared with every chord and key binding, starts no confirmation.
void BM_ModifierEvent(benchmark::State& state) {
  run_events(state, {vk::left_control, true, false}, {vk::left_control, false, false});
}
BENCHMARK(BM_ModifierEvent);

}  // namespace

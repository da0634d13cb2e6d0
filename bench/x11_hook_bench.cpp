// The X11 hook's own cost per raw key event: the key code's translation to the program's key
// number, the own-injection check of an event from the test device, the engine's decision with the
// four default bindings, and the mirrored key state. Target: under 5 µs per event.
#include <benchmark/benchmark.h>

#include "hotkeys/hook.hpp"
#include "platform/x11/hook_core.hpp"

namespace {

using namespace quillo;

// The engine reads the key state from the X11 hook's mirror, as on the hook thread.
class CoreHook final : public platform::KeyboardHook {
 public:
  explicit CoreHook(platform::x11::HookCore& core) : core_(core) {}
  std::expected<void, std::string> install(platform::HookProc) override { return {}; }
  void run_message_loop() override {}
  void stop() override {}
  bool is_key_down(std::uint16_t vk) const override { return core_.is_key_down(vk); }

 private:
  platform::x11::HookCore& core_;
};

// Press confirmations are not run: the benchmark measures the hook thread's part.
class DroppedCalls final : public platform::DelayedCalls {
 public:
  bool run_after(std::chrono::milliseconds, std::function<void()>) override { return true; }
};

// A pc105 keyboard's key codes (evdev numbering, as Xvfb and Xorg give them).
constexpr std::uint8_t keycode_a = 38, keycode_lctl = 37, keycode_lfsh = 50;

struct X11Hook {
  platform::x11::HookCore core;
  std::shared_ptr<hotkeys::HookEngine> engine =
      hotkeys::HookEngine::create(std::make_shared<CoreHook>(core), std::make_shared<DroppedCalls>());
  X11Hook() {
    platform::x11::KeycodeTable table;
    const std::pair<std::uint8_t, const char*> keys[] = {
        {keycode_a, "AC01"}, {keycode_lctl, "LCTL"}, {keycode_lfsh, "LFSH"}, {36, "RTRN"},
        {65, "SPCE"},        {55, "AB04"},           {64, "LALT"},           {133, "LWIN"}};
    for (const auto& [code, name] : keys) table.set(code, *platform::x11::vk_of_key_name(name));
    core.set_keycodes(table);
    core.set_proc([this](const platform::HookEvent& e) { return engine->keyboard_hook_proc(e); });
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

void BM_X11RawLetter(benchmark::State& state) {
  X11Hook hook;
  bool down = true;
  for (auto _ : state) {
    benchmark::DoNotOptimize(hook.core.on_raw_key(keycode_a, down, true));
    down = !down;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_X11RawLetter);

void BM_X11RawModifier(benchmark::State& state) {
  X11Hook hook;
  bool down = true;
  for (auto _ : state) {
    // Left Ctrl and left Shift in turn: the chord's press becomes pending and is ended again.
    benchmark::DoNotOptimize(hook.core.on_raw_key(keycode_lfsh, down, false));
    benchmark::DoNotOptimize(hook.core.on_raw_key(keycode_lctl, down, false));
    down = !down;
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_X11RawModifier);

}  // namespace

#pragma once
// What the X11 hook does with one raw key event, apart from the X connection: the key code becomes
// the program's virtual-key code by the key's place, the event is marked injected when our own key
// simulator sent it, the hook procedure decides, and the mirrored key state moves on. The
// procedure sees the state from before the event, as a system's asynchronous key state would.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/keyboard_hook.hpp"
#include "platform/x11/keymap.hpp"

namespace quillo::platform::x11 {

// The key events our simulator sent and the hook has not seen yet, so that the hook can tell them
// from the same keys sent by another program through the same test device. Process-wide.
class OwnInjections {
 public:
  static OwnInjections& instance();
  void expect(std::uint8_t keycode, bool down);
  // Whether the event is one we sent (it is then taken off the list). Entries older than two
  // seconds are forgotten: their events never came.
  bool take(std::uint8_t keycode, bool down);

 private:
  struct Sent {
    std::uint8_t keycode;
    bool down;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mutex_;
  std::deque<Sent> sent_;
};

// While the hook keeps the keyboard for a key a binding took, what our own simulator sends would
// reach the hook instead of the focused window: the simulator borrows the keyboard for as long as
// it sends. Process-wide; the hook of the session is the lender.
class KeyboardLoan {
 public:
  static KeyboardLoan& instance();
  // The hook's: called with true when a sender begins, false when it ends. Null removes it.
  void set_lender(std::function<void(bool lend)> lender);
  void begin();
  void end();

 private:
  std::mutex mutex_;
  std::function<void(bool)> lender_;
};

class HookCore {
 public:
  void set_keycodes(const KeycodeTable& table) { table_ = table; }
  void set_proc(HookProc proc) { proc_ = std::move(proc); }
  // Sets the mirrored state from the server's key map (32 bytes, a bit per key code).
  void set_key_map(const char keys[32]);

  // One raw event; `from_test_device` when it came from the server's key-simulation device.
  HookDecision on_raw_key(std::uint8_t keycode, bool down, bool from_test_device);
  bool is_key_down(std::uint16_t vk) const;
  bool is_keycode_down(std::uint8_t keycode) const { return down_[keycode].load(std::memory_order_relaxed); }
  std::uint16_t vk_of(std::uint8_t keycode) const { return table_.vk(keycode); }
  const KeycodeTable& table() const { return table_; }

 private:
  KeycodeTable table_;
  HookProc proc_;
  std::array<std::atomic<bool>, 256> down_{};
};

}  // namespace quillo::platform::x11

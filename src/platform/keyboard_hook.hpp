#pragma once
// The low-level keyboard hook: it sees every key event of the session before applications do,
// and its procedure answers whether each event passes on or is swallowed.
//
// Key numbers are Windows virtual-key codes on every backend (the program's key numbering). A
// backend only translates the system's events into HookEvent: it folds the system's key-down and
// key-up variants into `down` and passes every other message on itself. The decisions live in
// the hotkeys code.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/virtual_keys.hpp"

namespace quillo::platform {

struct HookEvent {
  std::uint16_t vk = 0;
  bool down = true;
  bool injected = false;  // made by a key simulator (ours or another program's)
};

enum class HookDecision { pass, swallow };
using HookProc = std::function<HookDecision(const HookEvent&)>;

class KeyboardHook {
 public:
  virtual ~KeyboardHook() = default;
  // Installs `proc` for the calling thread, which must then run the message loop: the procedure
  // runs on that thread for every event. Fails with the system's text.
  virtual std::expected<void, std::string> install(HookProc proc) = 0;
  // Runs the calling thread's message loop until stop(); removes the hook when it ends.
  virtual void run_message_loop() = 0;
  // Ends run_message_loop() from any thread (also one that has not begun yet).
  virtual void stop() = 0;
  // Whether the key is held right now (the system's asynchronous key state).
  virtual bool is_key_down(std::uint16_t vk) const = 0;
};

// The hook of this machine's session, from the backend the build selects. There is no system-wide
// key source here: the headless hook installs and its loop waits, but no event ever arrives.
std::shared_ptr<KeyboardHook> system_keyboard_hook();

// Short delayed calls, each on a thread of its own (the hook's press confirmations).
class DelayedCalls {
 public:
  virtual ~DelayedCalls() = default;
  // Runs `call` on a new thread after `delay`; false when no thread could be started.
  virtual bool run_after(std::chrono::milliseconds delay, std::function<void()> call) = 0;
};

// Sleeps on a short-lived thread per call.
std::shared_ptr<DelayedCalls> thread_delayed_calls();

}  // namespace quillo::platform

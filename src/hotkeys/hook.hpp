#pragma once
// The keyboard-hook engine: key bindings and modifier-only chords on a low-level keyboard hook.
//
// A key binding is one main key with an exact set of modifiers: it fires on the key event itself
// and swallows the key, its auto-repeat and its key-up, also when a modifier went up first (which
// releases the binding). A modifier-only binding is an exact chord of modifier keys: its press is
// confirmed only after the chord has been held for 50 ms, on a short thread of its own, and it
// never swallows a key. Any other key typed while a chord is held or pending ends or cancels it.
// Injected keys and every key while the hook is paused (`hook_paused`) pass untouched.
//
// Locks: `key_bindings` before `hotkey_bindings`, never the other way round. Callbacks run after
// the event's decision, with no binding lock held, on the hook's thread (or a confirmation's):
// they must not wait (runtime/thread_rules.hpp), and what may wait they hand to the run time.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/keyboard_hook.hpp"

namespace quillo::hotkeys {

// A press or release callback; may be called from any thread. An empty one does nothing.
using HookCallback = std::function<void()>;
using SharedCallback = std::shared_ptr<const HookCallback>;
// Called for every other (non-modifier) key that goes down, with the modifier states the hook read.
using KeyObserver = std::function<void(std::uint16_t vk, bool ctrl, bool shift, bool alt, bool win)>;

struct Modifiers {
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool win = false;
  bool operator==(const Modifiers&) const = default;
};

// The virtual-key code of a key name as the hook binds it (compared in lower case): single
// letters, digits and punctuation characters, "KeyV"/"Digit5" forms, F1-F24, and every UI Events
// code name of the shell's shortcut parser except NumpadEnter and NumpadEqual. None otherwise.
std::optional<std::uint16_t> virtual_key_code(std::string_view key_name);

class HookEngine : public std::enable_shared_from_this<HookEngine> {
 public:
  static std::shared_ptr<HookEngine> create(std::shared_ptr<platform::KeyboardHook> hook,
                                            std::shared_ptr<platform::DelayedCalls> delayed_calls);
  // Stops the hook's message loop and joins the hook thread.
  ~HookEngine();
  HookEngine(const HookEngine&) = delete;
  HookEngine& operator=(const HookEngine&) = delete;

  // Starts the hook thread; later calls start nothing. Throws std::system_error when the thread
  // cannot be created.
  void start_keyboard_hook();
  // Replaces the key observer (waiting for the hook to let go of the old one).
  void set_key_observer(KeyObserver observer);
  void clear_win_hotkey_bindings();
  // Parses the shortcut (parse_hotkey): a modifier-only one becomes a chord binding, one with a
  // key in the key table a key binding. Anything else registers nothing; a key outside the table
  // logs "Unknown key for win_hotkey: {}".
  void register_win_hotkey_binding(std::string_view shortcut, HookCallback on_press, HookCallback on_release);

  // Holds the observer slot's lock, as a replacement of the observer does (for tests: the hook
  // skips the observer meanwhile instead of waiting).
  std::unique_lock<std::mutex> lock_key_observer() { return std::unique_lock(key_observer_mutex_); }

  // The hook procedure, run on the hook thread for every event.
  platform::HookDecision keyboard_hook_proc(const platform::HookEvent& event);

  // While the hook is paused, every event passes without looking at any binding. `pause_hook` and
  // `resume_hook` answer whether it was paused before.
  bool pause_hook() { return hook_paused_.exchange(true); }
  bool resume_hook() { return hook_paused_.exchange(false); }
  bool hook_paused() const { return hook_paused_.load(); }
  // Whether the hook is installed and its message loop runs.
  bool hook_installed() const;

 private:
  struct KeyBinding;
  struct HotkeyBinding;

 public:
  // The callbacks decided and not yet called, in the order they were decided (a press before its
  // release, whichever threads decided them); run by one thread at a time.
  class CallQueue {
   public:
    // Under the binding lock that decided it.
    void add(SharedCallback callback);
    // With no binding lock held: calls what is due, unless another thread is calling them.
    void run();

   private:
    std::mutex mutex_;
    std::deque<SharedCallback> due_;
    bool running_ = false;
  };

 private:
  HookEngine(std::shared_ptr<platform::KeyboardHook> hook,
             std::shared_ptr<platform::DelayedCalls> delayed_calls);
  void run_keyboard_hook();
  void modifier_event(std::uint16_t key, bool down, Modifiers states);
  platform::HookDecision other_key_event(std::uint16_t key, bool down, Modifiers states);
  void confirm_press(std::uint64_t id, Modifiers chord);
  Modifiers read_modifiers() const;

  const std::shared_ptr<platform::KeyboardHook> hook_;
  const std::shared_ptr<platform::DelayedCalls> delayed_calls_;

  std::mutex key_bindings_mutex_;
  std::vector<std::unique_ptr<KeyBinding>> key_bindings_;
  std::mutex hotkey_bindings_mutex_;
  std::vector<std::unique_ptr<HotkeyBinding>> hotkey_bindings_;
  std::atomic<std::uint64_t> next_press_id_{1};
  std::atomic<bool> hook_paused_{false};
  CallQueue calls_;
  std::mutex key_observer_mutex_;
  KeyObserver key_observer_;
  mutable std::mutex hook_installed_mutex_;
  bool hook_installed_ = false;
  std::mutex hook_thread_mutex_;
  std::optional<std::thread> hook_thread_;
};

// The engine the program's bindings, commands and windows use: the one installed with
// set_engine, else the program's own on the session's hook and real-time confirmations (which
// lives until the process ends).
HookEngine& engine();
// Installs another engine (tests); null goes back to the program's. The caller keeps it alive.
void set_engine(std::shared_ptr<HookEngine> engine);

}  // namespace quillo::hotkeys

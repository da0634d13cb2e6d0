#pragma once
// The keyboard hook's process-wide slots, and stand-ins for the hook and the hotkey handlers
// that the setup step starts. The stand-ins do nothing yet: key handling comes with the hotkeys
// subsystem.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/keys.hpp"
#include "platform/shell.hpp"

namespace quillo::hotkeys {

// Called by the keyboard hook for every key event it sees.
using KeyObserver = std::function<void(const platform::KeyEvent&)>;

// The keyboard-hook thread, once started (it is started at most once per process).
struct KeyboardHookThreadSlot {
  std::mutex mutex;
  std::optional<std::jthread> thread;
};
KeyboardHookThreadSlot& keyboard_hook_thread();

// The one key observer; storing a new one releases the old.
struct KeyObserverSlot {
  std::mutex mutex;
  KeyObserver observer;
};
KeyObserverSlot& key_observer();

// Body of the keyboard-hook thread. Stand-in: logs that the hook is not built and ends.
void run_keyboard_hook();
// Stand-in: no bindings to re-register yet.
void reregister_win_hotkey_bindings(const platform::AppHandle& app);
// Stand-in: an observer that ignores every key.
KeyObserver observe_terminal_submit(const platform::AppHandle& app);
// Stand-in: no Fn handlers to install yet.
void register_hotkey_handlers(const platform::AppHandle& app);
// The global-shortcut service's handler, sharing the two pressed flags with AppState. Stand-in:
// logs each press or release and does nothing else.
platform::ShortcutHandler on_global_shortcut(std::shared_ptr<std::atomic<bool>> dictation_hotkey_pressed,
                                             std::shared_ptr<std::atomic<bool>> command_hotkey_pressed);

}  // namespace quillo::hotkeys

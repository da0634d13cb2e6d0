#include "hotkeys/hook.hpp"

#include "log/log.hpp"

namespace quillo::hotkeys {

KeyboardHookThreadSlot& keyboard_hook_thread() {
  static KeyboardHookThreadSlot slot;
  return slot;
}

KeyObserverSlot& key_observer() {
  static KeyObserverSlot slot;
  return slot;
}

void run_keyboard_hook() {
  log::warn(log::target::lib,
            "Low-level keyboard hook is not built yet; modifier-only and Fn hotkeys are inactive");
}

void reregister_win_hotkey_bindings(const platform::AppHandle&) {}

KeyObserver observe_terminal_submit(const platform::AppHandle&) {
  return [](const platform::KeyEvent&) {};
}

void register_hotkey_handlers(const platform::AppHandle&) {}

platform::ShortcutHandler on_global_shortcut(std::shared_ptr<std::atomic<bool>> dictation_hotkey_pressed,
                                             std::shared_ptr<std::atomic<bool>> command_hotkey_pressed) {
  return [dictation_hotkey_pressed, command_hotkey_pressed](
             const platform::AppHandle&, const platform::Shortcut& shortcut, platform::ShortcutState state) {
    log::info(log::target::lib, "Global shortcut {} {}: hotkey actions are not built yet",
              shortcut.to_string(), state == platform::ShortcutState::pressed ? "pressed" : "released");
  };
}

}  // namespace quillo::hotkeys

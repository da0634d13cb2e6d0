/*
 * Fills the start-up hotkey interface with functions that act on no key: two have empty bodies,
 * one returns a callable that discards its arguments, and the last returns a handler that writes
 * one info line per event.
 */
#include "hotkeys/actions_stand_in.hpp"

#include "log/log.hpp"

namespace quillo::hotkeys {

void reregister_win_hotkey_bindings(const platform::AppHandle&) {}

KeyObserver observe_terminal_submit(const platform::AppHandle&) {
  return [](std::uint16_t, bool, bool, bool, bool) {};
}

void register_hotkey_handlers(const platform::AppHandle&) {}

platform::ShortcutHandler on_global_shortcut(std::shared_ptr<std::atomic<bool>> dictation_hotkey_pressed,
                                             std::shared_ptr<std::atomic<bool>> command_hotkey_pressed) {
  // The captured shared_ptr copies keep both flags alive for as long as the handler exists.
  return [dictation_hotkey_pressed, command_hotkey_pressed](
             const platform::AppHandle&, const platform::Shortcut& shortcut, platform::ShortcutState state) {
    log::info(log::target::lib, "Global shortcut {} {}: hotkey actions are not built yet",
              shortcut.to_string(), state == platform::ShortcutState::pressed ? "pressed" : "released");
  };
}

}  // namespace quillo::hotkeys

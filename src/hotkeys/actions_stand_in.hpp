#pragma once
// Stand-ins for the hotkey actions that the setup step installs: the bindings of the four
// actions, the key observer, the Fn handlers and the global-shortcut handler. None of them acts
// yet.
#include <atomic>
#include <memory>

#include "hotkeys/hook.hpp"
#include "platform/shell.hpp"

namespace quillo::hotkeys {

// No bindings to re-register yet.
void reregister_win_hotkey_bindings(const platform::AppHandle& app);
// An observer that ignores every key.
KeyObserver observe_terminal_submit(const platform::AppHandle& app);
// No Fn handlers to install yet.
void register_hotkey_handlers(const platform::AppHandle& app);
// The global-shortcut service's handler, sharing the two pressed flags with AppState: logs each
// press or release and does nothing else.
platform::ShortcutHandler on_global_shortcut(std::shared_ptr<std::atomic<bool>> dictation_hotkey_pressed,
                                             std::shared_ptr<std::atomic<bool>> command_hotkey_pressed);

}  // namespace quillo::hotkeys

#pragma once
// The two other routes to the hotkey actions besides the keyboard hook: Fn bindings (handed to
// the platform's Fn-key layer, which on this machine keeps nothing) and the handler of the shell's
// global-shortcut service; and the audio pre-warm the Fn layer may ask for.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hotkey_actions/services.hpp"
#include "platform/shell_shortcuts.hpp"

namespace quillo::hotkey_actions {

// An Fn shortcut ("fn", "fn+a", "fn+ctrl") as a binding without its actions; none when it does
// not parse.
std::optional<platform::FnBinding> parse_fn_shortcut(std::string_view shortcut);

// Hands the parsed entries of `fn_bindings` and the pre-warm action to the Fn-key layer.
void register_hotkey_handlers(const Handle& app, app::AppState& state);

void on_fn_press(const Handle& app, const std::string& action);
void on_fn_release(const Handle& app, const std::string& action);
// Logs "Fn press fired: action={}" and spawns run_fn_action.
void fire_fn_action(const Handle& app, std::string_view action, std::optional<std::uint64_t> token);
runtime::Task<void> run_fn_action(Handle app, std::string action, std::optional<std::uint64_t> token);

// Opens the microphone ahead of a dictation, unless one is open, opening or recording.
void start_prewarm(const Handle& app);

// The global-shortcut service's handler, on the parsed shortcuts of the shared state.
void on_global_shortcut(const Handle& app, const platform::Shortcut& shortcut, platform::ShortcutState state);

}  // namespace quillo::hotkey_actions

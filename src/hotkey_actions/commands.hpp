#pragma once
// The hotkey commands of the hotkey settings page: status, the four current shortcuts, the pause
// around the page's shortcut recorder, a change of one shortcut and the reset to the defaults.
// A change or reset refuses before it changes anything and is never rolled back; both hold
// the hotkeys file's lock (`HotkeyState::lock_file`) from start to end.
#include <expected>
#include <string>

#include "hotkey_actions/services.hpp"
#include "json/json.hpp"

namespace quillo::hotkey_actions {

bool get_hotkey_status(app::AppState& state);
// The current shortcut strings of dictation, command, handsfree and paste, as a JSON array.
json::OrderedJson get_hotkeys(app::AppState& state);
void start_fn_recording();
void stop_fn_recording(const Handle& app);
std::expected<void, std::string> change_hotkey(const Handle& app, const std::string& which,
                                               const std::string& shortcut);
void reset_hotkeys(const Handle& app);

// Writes the four current shortcut strings to hotkeys.json; a failure is logged, not returned.
void save_hotkeys(app::AppState& state);

}  // namespace quillo::hotkey_actions

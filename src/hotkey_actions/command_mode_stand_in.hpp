#pragma once
// Stand-in for command mode (Vaver Avor) until it is built: a start fails with "Vaver Avor is not
// built yet"; the stop of a recording is complete.
#include <string_view>

#include "hotkey_actions/services.hpp"

namespace quillo::hotkey_actions {

inline constexpr std::string_view command_mode_not_built = "Vaver Avor is not built yet";

runtime::Task<StartResult> start_command_mode(Handle app);
// Clears `command_hotkey_pressed`, fires the Vaver Avor stop signal and stops its capture.
void stop_command_recording(app::AppState& state);

}  // namespace quillo::hotkey_actions

#pragma once
// Stand-in for the Vaver Avor start until it is built: a start fails with "Vaver Avor is not built
// yet".
#include <string_view>

#include "hotkey_actions/services.hpp"

namespace quillo::hotkey_actions {

inline constexpr std::string_view command_mode_not_built = "Vaver Avor is not built yet";

runtime::Task<StartResult> start_command_mode(Handle app);

}  // namespace quillo::hotkey_actions

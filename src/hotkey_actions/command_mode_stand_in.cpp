/*
 * Answers a command mode start by logging the request and returning the fixed
 * command_mode_not_built text as its error.
 */
#include "hotkey_actions/command_mode_stand_in.hpp"

#include "app/app_state.hpp"
#include "log/log.hpp"

namespace quillo::hotkey_actions {

runtime::Task<StartResult> start_command_mode(Handle) {
  log::info(log::target::lib, "Vaver Avor requested: {}", command_mode_not_built);
  co_return std::unexpected(std::string(command_mode_not_built));
}

}  // namespace quillo::hotkey_actions

#include "hotkey_actions/command_mode_stand_in.hpp"

#include "app/app_state.hpp"
#include "log/log.hpp"

namespace quillo::hotkey_actions {

runtime::Task<StartResult> start_command_mode(Handle) {
  log::info(log::target::lib, "Vaver Avor requested: {}", command_mode_not_built);
  co_return std::unexpected(std::string(command_mode_not_built));
}

void stop_command_recording(app::AppState& state) {
  state.command_hotkey_pressed->store(false);
  if (auto stop = state.command_stop.take()) std::move(*stop).send({});
  if (auto capture = state.command_capture.take()) capture->stop();
}

}  // namespace quillo::hotkey_actions

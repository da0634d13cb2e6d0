/*
 * Checks the shared state's access token first, so without one the toggle leaves not even a log
 * line.
 */
#include "hotkey_actions/dictation_stand_in.hpp"

#include "app/app_state.hpp"
#include "log/log.hpp"

namespace quillo::hotkey_actions {

void toggle_dictation_stand_in(const Handle& app) {
  if (!app->state<app::AppState>().jwt.get()) return;
  log::info(log::target::lib, "Hands-free dictation: the toggle is not built yet");
}

}  // namespace quillo::hotkey_actions

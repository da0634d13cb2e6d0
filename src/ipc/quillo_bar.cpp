/*
 * Passes a click on the Vezov window on to dictation, recording it first because the start that
 * the toggle begins looks for that record.
 */
#include "ipc/quillo_bar.hpp"

#include "app/app_state.hpp"
#include "dictation/dictation.hpp"
#include "log/log.hpp"
#include "platform/shell.hpp"
#include "vezov/pulse.hpp"

namespace quillo::ipc {

void pulse_click_toggle_dictation_cmd(const platform::AppHandle& app) {
  vezov::record_pulse_click(app->state<app::AppState>());
  log::info(log::target::lib, "Vezov click: set suppression flag and toggling dictation");
  dictation::toggle_dictation(app);
}

}  // namespace quillo::ipc

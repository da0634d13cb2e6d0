// The hands-free toggle and the Vezov window it brings up.
#include "dictation/dictation.hpp"
#include "dictation/engine.hpp"
#include "log/log.hpp"
#include "platform/shell.hpp"
#include "vezov/pulse.hpp"

namespace quillo::dictation {

void toggle_dictation(const platform::AppHandle& app) {
  app::AppState& state = detail::state_of(app);
  if (!state.account.jwt()) return;
  if (!state.dictation.dictation_state().is_idle()) {
    stop_recording(app);
    return;
  }
  if (auto shown = vezov::ensure_pulse_visible(app); !shown) {
    log::warn(detail::log_target, "ensure_pulse_visible failed: {}", shown.error());
  }
  app->runtime().spawn(toggle_start_task(app));
}

}  // namespace quillo::dictation

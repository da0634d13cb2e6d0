// The hands-free toggle and the Vezov window it brings up.
#include "dictation/dictation.hpp"
#include "dictation/engine.hpp"
#include "log/log.hpp"
#include "platform/shell.hpp"
#include "vezov/pulse.hpp"

namespace quillo::dictation {

namespace {

// The window comes up before the start begins, as the toggle has always shown it; its placement
// asks the desktop for its monitors, which may wait for the GTK thread, so it runs on the
// blocking pool and the pressing thread goes on at once.
runtime::Task<void> show_pulse_then_start(platform::AppHandle app) {
  auto show = [app] {
    if (auto shown = vezov::ensure_pulse_visible(app); !shown) {
      log::warn(detail::log_target, "ensure_pulse_visible failed: {}", shown.error());
    }
  };
  co_await app->runtime().spawn_blocking(std::move(show));
  co_await toggle_start_task(app);
}

}  // namespace

void toggle_dictation(const platform::AppHandle& app) {
  app::AppState& state = detail::state_of(app);
  if (!state.account.jwt()) return;
  if (!state.dictation.dictation_state().is_idle()) {
    stop_recording(app);
    return;
  }
  app->runtime().spawn(show_pulse_then_start(app));
}

}  // namespace quillo::dictation

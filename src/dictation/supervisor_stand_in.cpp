/*
 * Waits for the dictation's stop signal, requests the recorded audio and drops it, then settles
 * the state: idle is announced again, a recording with this session's id is reset, and other
 * states stay untouched.
 */
#include "dictation/supervisor_stand_in.hpp"

#include "dictation/dictation.hpp"
#include "dictation/engine.hpp"
#include "log/log.hpp"
#include "shell/tray_stand_in.hpp"

namespace quillo::dictation {

runtime::Task<void> supervise_bg_session(DictationSession session) {
  const platform::AppHandle app = session.app;
  const std::string id = session.session_id;
  co_await session.stop_receiver.stopped();
  log::warn(detail::log_target, "{} Speech sessions are not built yet: the recording is not transcribed",
            session_prefix(id));
  session.ring_snapshot_request.send(true);
  [[maybe_unused]] auto audio = co_await session.ring_snapshot_slot.wait();

  app::AppState& state = detail::state_of(app);
  // Works on a copy taken outside the lock, as the forced reset below takes the state lock itself.
  const DictationState now = state.dictation_state.get();
  if (now.is_idle()) {
    detail::emit_state(app, "idle");
    shell::reset_tray_icon(app);
  } else if (now.is_recording() && now.session_id == id) {
    force_dictation_reset(app, "bg_session exited with non-idle state");
  }
}

}  // namespace quillo::dictation

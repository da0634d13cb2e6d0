/*
 * Runs a dictation's session as a separate task and waits for it to end, whether it finishes,
 * fails or is cancelled. Afterwards it starts the next speech token's pre-fetch without waiting
 * for it, then reads the dictation state to decide between announcing idle, forcing a reset and
 * leaving a newer dictation alone.
 */
#include "dictation/supervisor.hpp"

#include <memory>

#include "app/stt_prefetch.hpp"
#include "dictation/bg_session.hpp"
#include "dictation/dictation.hpp"
#include "dictation/engine.hpp"
#include "log/log.hpp"
#include "platform/shell.hpp"
#include "tray/tray_anim.hpp"

namespace quillo::dictation {

runtime::Task<void> supervise_bg_session(DictationSession session) {
  // The app handle and the id are copied out first, because the session is moved into its task
  // below.
  const platform::AppHandle app = session.app;
  std::string session_id = session.session_id;
  // The window title goes to the web service's correction only with context awareness on.
  std::string window_title =
      session.context_awareness && session.target ? session.target->window_title : std::string();
  co_await supervise_session_task(app, std::move(session_id),
                                  bg_session(app, std::move(session), std::move(window_title)));
}

runtime::Task<void> supervise_session_task(platform::AppHandle app, std::string session_id,
                                           runtime::Task<void> session_task) {
  // Spawned rather than awaited directly, so a failure comes back as the result of join and the
  // steps after it still run.
  auto handle = app->runtime().spawn(std::move(session_task));
  const runtime::TaskResult<void> ended = co_await handle.join();
  if (!ended) {
    log::error(detail::log_target, "bg_session panicked: {}",
               ended.error().kind == runtime::TaskError::aborted ? std::string("the task was cancelled")
                                                                 : ended.error().message);
  }

  // The state lives as long as the shell that manages it; the pointer keeps the shell.
  std::shared_ptr<app::AppState> shared(app, &detail::state_of(app));
  app->runtime().spawn(app::prefetch_stt_token(std::move(shared), "dictation-session-end"));

  // A new dictation may have begun while this one was transcribed, so a recording is reset only
  // when its id matches, and a start in progress is left alone.
  const DictationState now = detail::state_of(app).dictation.dictation_state();
  if (now.is_idle()) {
    detail::transition(app, detail::Shown::idle);
    tray::reset_tray_icon(app);
  } else if (now.is_recording() && now.session_id == session_id) {
    force_dictation_reset(app, "bg_session exited with non-idle state");
  }
}

}  // namespace quillo::dictation

// Stopping a recording, undoing a start, the general reset and the commands of the pages.
#include "app/audio_commands.hpp"
#include "audio/audio.hpp"
#include "dictation/dictation.hpp"
#include "dictation/engine.hpp"
#include "log/log.hpp"
#include "platform/shell.hpp"
#include "runtime/runtime.hpp"
#include "tray/tray_anim.hpp"

namespace quillo::dictation {

using detail::engine_of;

using detail::log_target;
using detail::Shown;
using detail::state_of;
using detail::transition;

namespace {

// The dictation's capture is halted and its slot left empty; the device stops on the blocking
// pool, as these run on the keyboard hook's thread too.
bool stop_capture(const platform::AppHandle& app) {
  return state_of(app).captures.stop(audio::CaptureSlot::dictation, app->runtime());
}

// Starts the stop cue's thread from the run time: creating a thread can take milliseconds on a
// busy machine, and a stop may run on the keyboard hook's thread.
runtime::Task<void> start_stop_cue() {
  audio::spawn_stop_cue();
  co_return;
}

}  // namespace

void stop_recording(const platform::AppHandle& app) {
  app::AppState& state = state_of(app);

  // Each step takes and releases one lock; no two are held together.
  const bool reservation_pending =
      engine_of(state).push_to_talk_reservation.with([](std::optional<PushToTalkReservation>& r) {
        if (!r) return false;
        r->canceled = true;
        return true;
      });
  engine_of(state).recording_stopped_at.set(app->runtime().now());
  const bool was_recording =
      engine_of(state).dictation_state.with([](const DictationState& s) { return s.is_recording(); });
  const bool was_starting =
      engine_of(state).dictation_state.with([](const DictationState& s) { return s.is_starting(); });

  if (auto stop = engine_of(state).recording_stop.take()) stop->raise();
  if (reservation_pending) {
    state.captures.cancel_prewarm(app->runtime());
    if (!was_recording && !was_starting) transition(app, Shown::idle);
  }
  stop_capture(app);

  engine_of(state).dictation_state.with([&](DictationState& s) {
    if (was_recording && s.is_idle()) {
      // The recording's session already ended while the microphone was being stopped (a lost
      // speech connection leaves nothing to transcribe) and its supervisor told the pages "idle":
      // "processing" now would be the last word they hear.
      return;
    }
    if (was_recording) {
      transition(app, s, DictationState::idle(), Shown::processing);
    } else if (was_starting) {
      transition(app, s, DictationState::idle(), Shown::idle);
    }
  });
  if (was_recording) {
    app->runtime().spawn(start_stop_cue());
  } else {
    tray::reset_tray_icon(app);
  }
}

void abort_start_to_idle(const platform::AppHandle& app) {
  app::AppState& state = state_of(app);
  if (auto stop = engine_of(state).recording_stop.take()) stop->raise();
  stop_capture(app);
  engine_of(state).dictation_state.with([&](DictationState& s) {
    transition(app, s, s.is_starting() ? DictationState::idle() : s, Shown::idle);
  });
  tray::reset_tray_icon(app);
}

void cleanup_and_reset(const platform::AppHandle& app) {
  app::AppState& state = state_of(app);
  state.hotkeys.release_all();
  state.captures.cancel_prewarm(app->runtime());

  // The state lock is held to the end, so no state change interleaves with the clean-up and
  // "idle" reaches the pages before any later state event.
  engine_of(state).dictation_state.with([&](DictationState& s) {
    if (s.is_idle()) {
      if (stop_capture(app))
        log::warn(log_target, "cleanup_and_reset: stopping stale audio capture while Idle");
      transition(app, s, DictationState::idle(), Shown::idle);
      tray::reset_tray_icon(app);
      return;
    }
    engine_of(state).recording_stop.with([](std::optional<runtime::StopSignalSender>& stop) {
      if (stop) stop->raise();
    });
    engine_of(state).recording_stop.set(std::nullopt);
    stop_capture(app);
    clear_abort(state);
    transition(app, s, DictationState::idle(), Shown::idle);
    tray::reset_tray_icon(app);
  });
}

void force_dictation_reset(const platform::AppHandle& app, std::string_view reason) {
  log::warn(log_target, "Forcing dictation reset: {}", reason);
  cleanup_and_reset(app);
}

void stop_dictation(const platform::AppHandle& app) { stop_recording(app); }

void abort_dictation_processing(const platform::AppHandle& app) {
  app::AppState& state = state_of(app);
  mark_aborted(state);
  stop_recording(app);
  engine_of(state).dictation_state.with([&](DictationState& s) {
    if (!s.is_idle()) return;
    transition(app, s, DictationState::idle(), Shown::idle);
    tray::reset_tray_icon(app);
  });
}

std::string get_dictation_state(app::AppState& state) {
  return std::string(engine_of(state).dictation_state.with([](const DictationState& s) { return s.name(); }));
}

}  // namespace quillo::dictation

#include "hotkey_actions/dictation_stand_in.hpp"

#include "app/app_state.hpp"
#include "app/audio_commands.hpp"
#include "log/log.hpp"

namespace quillo::hotkey_actions {

std::uint64_t reserve_push_to_talk_start(app::AppState& state) {
  const std::uint64_t token = state.push_to_talk_counter.fetch_add(1) + 1;
  state.push_to_talk_reservation.set(dictation::PushToTalkReservation{token, false});
  return token;
}

runtime::Task<StartResult> start_dictation_stand_in(Handle, std::optional<std::uint64_t>, bool) {
  co_return std::unexpected(std::string(dictation_not_built));
}

void stop_recording_stand_in(const Handle& app) {
  app::AppState& state = app->state<app::AppState>();
  state.push_to_talk_reservation.with([](auto& reservation) {
    if (reservation) reservation->canceled = true;
  });
  state.recording_stopped_at.set(app->runtime().now());
}

void toggle_dictation_stand_in(const Handle& app) {
  if (!app->state<app::AppState>().jwt.get()) return;
  log::info(log::target::lib, "Hands-free dictation: {}", dictation_not_built);
}

void force_dictation_reset_stand_in(const Handle& app, std::string_view reason) {
  app::AppState& state = app->state<app::AppState>();
  log::warn(log::target::lib, "Forcing dictation reset: {}", reason);
  state.dictation_hotkey_pressed->store(false);
  state.command_hotkey_pressed->store(false);
  app::cancel_prewarm(state);
  if (auto stop = state.recording_stop.take()) stop->raise();
  if (auto capture = state.dictation_capture.take()) capture->stop();
  state.abort_requested.store(false);
  state.aborted_session_id.set(std::nullopt);
  state.dictation_state.set(dictation::DictationState::idle());
  (void)app->emit_json("dictation-state", json::OrderedJson("idle"));
}

}  // namespace quillo::hotkey_actions

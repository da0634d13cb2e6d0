#pragma once
// AppState: the one record the whole program shares. Start-up builds it once, before the shell,
// and registers it as the shell's managed state; every command, task and thread reaches it from
// then until the process ends.
//
// Each member that changes after start-up has its own guard: a Guarded<T> (a value behind its own
// mutex), an atomic, or its owner's locks (the engine's, command mode's, the hotkeys', the
// settings', the account session's, the captures': each held capture, the pre-warmed record and
// the microphone check's stop behind its own). A guard is held only for the read or change of its
// member, never across a co_await. Guards are taken one at a time, except in these nestings, where
// an outer guard is always taken before an inner one and never the other way round:
//
//   outer                                  inner (taken while the outer is held)
//   command_state                          dictation_state (the two claims), command_stop
//   dictation_state                        one of recording_stop, the dictation capture
//                                          (captures' dictation slot), aborted_session_id (the
//                                          start's claim, the reset, the abort, a session's end)
//   command_state, then dictation_state    the dictation capture, then recording_stop (the start's
//                                          claim: each inner one released before the next)
//   settings.lock_file, hotkeys.lock_file  the members their file is written from, each in turn;
//                                          held while the file is written
//   account.write_vocab_snapshot           none (held while the snapshot file is written)
//
// The account session's other guards (the access token, the speech-token cache, the vocabulary,
// snippets, writing styles, the held deep link) are each taken alone; the cache's generation is an
// atomic read under the cache's guard.
//
// pulse's pre-click target is held across the hover monitor's foreground query
// (refresh_pre_click_target), which takes no other guard of this record.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/account_session.hpp"
#include "app/connection_status.hpp"
#include "app/guarded.hpp"
#include "app/settings_state.hpp"
#include "audio/audio.hpp"
#include "audio/captures.hpp"
#include "command_mode/mode_state.hpp"
#include "dictation/engine_state.hpp"
#include "dictation/injection_request.hpp"
#include "dictation/types.hpp"
#include "formatting/formatting.hpp"
#include "hotkeys/config.hpp"
#include "hotkeys/hotkey_state.hpp"
#include "platform/shell_shortcuts.hpp"
#include "runtime/runtime.hpp"
#include "runtime/stop_signal.hpp"
#include "stt/token_types.hpp"
#include "update/update_state.hpp"
#include "vezov/pulse_state.hpp"

namespace quillo::app {

using TimePoint = runtime::TimePoint;

// What start-up hands to the new record; everything else starts at its initial value.
struct AppStateInit {
  std::string api_url;
  SavedSettings settings;
  hotkeys::HotkeyBindings hotkeys;
  runtime::Sender<dictation::InjectionRequest> output_queue;
  formatting::Vocabulary vocabulary;
};

struct AppState {
  explicit AppState(AppStateInit init);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // ---- configuration
  const std::string api_url;  // fixed at start-up
  // The saved settings, the speech provider and model overrides, the chosen input device and the
  // settings file's lock, with their one owner (app/settings_state.hpp).
  SettingsState settings;

  // ---- sign-in and synchronised user data
  // The access token, the speech-token cache, the vocabulary, snippets and writing styles, the
  // vocabulary snapshot's text and the held deep link, with their one owner
  // (app/account_session.hpp).
  AccountSession account;

  // ---- audio
  // The held captures (dictation, Vaver Avor, microphone check), the pre-warm, the microphone
  // check's stop and flag and the level cells, with their one owner (audio/captures.hpp).
  audio::Captures captures;
  // The held session recordings, oldest first (at most audio::max_session_audio_files), with their
  // one owner (audio/audio.hpp).
  audio::SessionAudioFiles session_audio_files;

  // ---- dictation
  // The engine's own state (dictation_state, recording_stop, the push-to-talk reservation, the
  // abort marks, last_result, last_injection, ...): read here, changed by the engine only.
  dictation::EngineState dictation;
  // A copy of the insertion queue's sending end; the end itself is fixed at start-up.
  runtime::Sender<dictation::InjectionRequest> output_queue() const { return output_queue_; }
  const std::shared_ptr<runtime::Semaphore> ws_semaphore;  // one speech connection at a time

  // ---- Vaver Avor
  // Command mode's own state (command_state, command_stop, command_session_seq): read here,
  // changed by command mode only.
  command_mode::ModeState command;

  // ---- hotkeys
  // The bindings, the pressed flags, `hotkeys_ok` and the hotkeys file's lock, with their one
  // owner (hotkeys/hotkey_state.hpp).
  hotkeys::HotkeyState hotkeys;

  // ---- the Vezov window
  // Shown, hovered, hidden behind a fullscreen application, the pre-click target and the last
  // click, with their one owner (vezov/pulse_state.hpp).
  vezov::PulseState pulse;

  // ---- status
  // The reachability poll's last answer, with its one owner (app/connection_status.hpp).
  ConnectionStatus api_connected;

  // ---- updates
  // `update_check_running`, `update_in_progress`, the running installation and
  // `available_update`, with their one owner (update/update_state.hpp).
  update::UpdateState update;

 private:
  const runtime::Sender<dictation::InjectionRequest> output_queue_;
};

}  // namespace quillo::app

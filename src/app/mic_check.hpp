#pragma once
// The microphone check of the main window: about five seconds of recording from the chosen
// microphone, its level streamed to the pages as `mic-check-level` about thirty times a second,
// and a verdict in `mic-check-state`. The audio itself is read and thrown away.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app/app_state_fwd.hpp"
#include "audio/audio.hpp"
#include "platform/app_handle.hpp"
#include "runtime/runtime.hpp"

namespace quillo::app {

// Command start_mic_check. Refusals, in this order: "Update in progress — please wait", "Stop
// dictation before checking the microphone.", "Stop Vaver Avor before checking the
// microphone.", "Microphone check is already running."; then, with the check's flag cleared
// again: "Failed to list devices: {}", "Selected microphone is no longer available. Choose
// another microphone.", "Couldn't access the selected microphone: {}". On success the capture
// runs, `mic-check-state` "running" has been sent and the level task is on the run time.
std::expected<void, std::string> start_mic_check(const platform::AppHandle& app, AppState& state);

// Command stop_mic_check: asks a running check to end now; does nothing without one.
void stop_mic_check(AppState& state);

// Sends `mic-check-state` {"state", "device_name", "message", "detected_audio"} to every window;
// a failure to send is ignored.
void emit_mic_check_state(const platform::AppHandle& app, std::string_view state,
                          std::string_view device_name, std::string_view message, bool detected_audio);

// The level task: a tick every 33 ms on the run time's clock sends the level and follows the
// detection (level 0.006 or more held for 250 ms); it ends after 5 s, on a stop request, or when
// the stop signal's sender is gone, and then stops the capture and sends the verdict.
runtime::Task<void> run_mic_check_levels(platform::AppHandle app, std::string device_name,
                                         runtime::SignalReceiver stop,
                                         std::shared_ptr<audio::AudioLevel> level);

// Receives and discards the check's audio chunks until the capture's channel closes.
runtime::Task<void> drain_mic_check_audio(audio::ChunkReceiver chunks);

}  // namespace quillo::app

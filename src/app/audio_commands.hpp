#pragma once
// The microphone setting of the main window, the effective-mic announcement and the cancelling
// of a pre-warmed capture: the audio operations that need AppState.
#include <expected>
#include <optional>
#include <string>

#include "app/app_state_fwd.hpp"
#include "audio/audio.hpp"
#include "json/json.hpp"
#include "platform/app_handle.hpp"

namespace quillo::app {

// The payload of `effective-mic`: {"name", "mic_type", "overridden"} in that order.
json::OrderedJson effective_mic_json(const audio::EffectiveMic& mic);
// Sends `effective-mic` to every window; a failure to send is ignored.
void emit_effective_mic(const platform::AppHandle& app, const audio::EffectiveMic& mic);

// Command list_audio_devices: {"devices": [{"name": ...}, ...], "effective_default": ...}, or
// "Failed to list devices: {}".
std::expected<json::OrderedJson, std::string> list_audio_devices();
// Command set_audio_device: stores the name as given (none: the system default), in memory only.
void set_audio_device(AppState& state, std::optional<std::string> device_name);
// Command get_audio_device: the stored name, or none.
std::optional<std::string> get_audio_device(AppState& state);

}  // namespace quillo::app

/*
 * Turns the audio module's device list and effective microphone into JSON for the pages, and
 * passes the chosen device name to and from the settings in AppState. The list is built without
 * looking at the stored name, and a name is stored without being looked up in the list.
 */
#include "app/audio_commands.hpp"

#include "app/app_state.hpp"
#include "platform/event_names.hpp"
#include "platform/shell.hpp"

namespace quillo::app {

json::OrderedJson effective_mic_json(const audio::EffectiveMic& mic) {
  json::OrderedJson payload = json::OrderedJson::object();
  payload["name"] = mic.name;
  payload["mic_type"] = mic.mic_type;
  payload["overridden"] = mic.overridden;
  return payload;
}

void emit_effective_mic(const platform::AppHandle& app, const audio::EffectiveMic& mic) {
  // An empty handle makes this a no-op.
  if (app) (void)app->emit_json(platform::events::effective_mic, effective_mic_json(mic));
}

std::expected<json::OrderedJson, std::string> list_audio_devices() {
  auto list = audio::list_audio_devices();
  if (!list) return std::unexpected(list.error());
  // Made as an array from the start, so that no devices gives [] and not null.
  json::OrderedJson devices = json::OrderedJson::array();
  for (const auto& name : list->devices) {
    json::OrderedJson device = json::OrderedJson::object();
    device["name"] = name;
    devices.push_back(std::move(device));
  }
  json::OrderedJson result = json::OrderedJson::object();
  result["devices"] = std::move(devices);
  result["effective_default"] = list->effective_default;
  return result;
}

void set_audio_device(AppState& state, std::optional<std::string> device_name) {
  state.settings.set_input_device(std::move(device_name));
}

std::optional<std::string> get_audio_device(AppState& state) { return state.settings.input_device(); }

}  // namespace quillo::app

#include "app/app_state.hpp"

namespace quillo::app {

AppState::AppState(AppStateInit init)
    : api_url(std::move(init.api_url)),
      language(std::move(init.language)),
      context_awareness(init.context_awareness),
      auto_update_on_launch(init.auto_update_on_launch),
      vocabulary(std::move(init.vocabulary)),
      input_level(std::make_shared<audio::AudioLevel>()),
      mic_check_level(std::make_shared<audio::AudioLevel>()),
      output_queue(std::move(init.output_queue)),
      ws_semaphore(std::make_shared<runtime::Semaphore>(1)),
      dictation_hotkey(std::move(init.hotkeys.dictation_hotkey)),
      command_hotkey(std::move(init.hotkeys.command_hotkey)),
      handsfree_hotkey(std::move(init.hotkeys.handsfree_hotkey)),
      paste_hotkey(std::move(init.hotkeys.paste_hotkey)),
      fn_bindings(std::move(init.hotkeys.fn_bindings)),
      modifier_only_bindings(std::move(init.hotkeys.modifier_only_bindings)),
      dictation_hotkey_pressed(std::make_shared<std::atomic<bool>>(false)),
      command_hotkey_pressed(std::make_shared<std::atomic<bool>>(false)) {}

std::string current_hotkey_string(AppState& state, std::string_view action) {
  const auto modifier_only = state.modifier_only_bindings.get();
  const auto fn = state.fn_bindings.get();
  std::optional<platform::Shortcut> parsed;
  if (action == "dictation") {
    parsed = state.dictation_hotkey.get();
  } else if (action == "command") {
    parsed = state.command_hotkey.get();
  } else if (action == "handsfree") {
    parsed = state.handsfree_hotkey.get();
  } else if (action == "paste") {
    parsed = state.paste_hotkey.get();
  }
  return hotkeys::current_hotkey_string(modifier_only, fn, action, parsed);
}

}  // namespace quillo::app

/*
 * Fills the HotkeyServices record with the program's operations and keeps the current one for the
 * hotkey actions. Callers fetch it through hotkey_services() and hold a shared pointer, so a
 * record replaced by set_hotkey_services lives on until its last user lets go.
 */
#include "hotkey_actions/services.hpp"

#include "command_mode/command_mode.hpp"
#include "dictation/dictation.hpp"
#include "injection/injection.hpp"
#include "platform/installed.hpp"
#include "vezov/pulse.hpp"

namespace quillo::hotkey_actions {
namespace {

std::shared_ptr<const HotkeyServices> program_services() {
  return std::make_shared<const HotkeyServices>(default_hotkey_services());
}

platform::Installed<const HotkeyServices> installed_services(program_services);

}  // namespace

// fn_keys stays null here, which makes register_hotkey_handlers use the system's layer.
HotkeyServices default_hotkey_services() {
  HotkeyServices services;
  services.reserve_push_to_talk_start = dictation::reserve_push_to_talk_start;
  services.start_dictation = dictation::start;
  services.stop_recording = dictation::stop_recording;
  services.toggle_dictation = dictation::toggle_dictation;
  services.force_dictation_reset = dictation::force_dictation_reset;
  services.start_command_mode = [](Handle app, command_mode::StartOptions options) {
    return command_mode::start_command_mode(std::move(app), options);
  };
  services.stop_command_recording = [](const Handle& app) { command_mode::stop_command_recording(app); };
  // Looks the injector up at each call, not when the record is built, so a later change of
  // injector takes effect.
  services.inject_text_inner = [](std::string_view text) {
    return injection::injector()->inject_text_inner(text);
  };
  services.hide_quillo_bar = vezov::hide_quillo_bar;
  return services;
}

void set_hotkey_services(HotkeyServices services) {
  installed_services.set(std::make_shared<const HotkeyServices>(std::move(services)));
}

std::shared_ptr<const HotkeyServices> hotkey_services() { return installed_services.get(); }

}  // namespace quillo::hotkey_actions

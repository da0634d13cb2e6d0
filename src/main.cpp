// quillovoice: the desktop dictation program.
#include "account/sign_in.hpp"
#include "app/app.hpp"
#include "dictation/dictation.hpp"
#include "dictation/output_worker.hpp"
#include "hotkey_actions/bindings.hpp"
#include "hotkey_actions/fn_and_global.hpp"
#include "hotkeys/hook.hpp"
#include "ipc/command_table.hpp"
#include "ipc/dispatcher.hpp"
#include "tray/tray.hpp"
#include "update/commands.hpp"
#include "vezov/pulse_watchers.hpp"

namespace {

// What the setup step starts in the subsystems above the application core.
quillo::app::SetupServices setup_services() {
  using namespace quillo;
  app::SetupServices services;
  services.dictation_output_task = dictation::dictation_output_task;
  // The monitor takes a second argument that the services table has no slot for, so this lambda
  // supplies it. It passes a callable rather than a captured target, so the foreground target is
  // read when the monitor asks for it, not once here.
  services.pulse_position_thread = [](platform::AppHandle app) {
    vezov::pulse_hover_monitor(std::move(app), [] { return dictation::capture_foreground_target(); });
  };
  services.pulse_theme_thread = vezov::pulse_theme_thread;
  // The recording stops are fetched when the task is started, not while this table is being
  // filled.
  services.update_check_task = [](platform::AppHandle app) {
    return update::update_check_task(std::move(app), ipc::update_recording_stops());
  };
  services.build_tray = [](const platform::AppHandle& app) {
    return tray::build_tray(app, tray::tray_services(dictation::toggle_dictation));
  };
  services.show_main_window = tray::show_main_window;
  services.handle_deep_link = account::handle_deep_link;
  // This entry is a factory: calling it yields the shortcut handler and does not itself handle a
  // shortcut.
  services.on_global_shortcut = [] { return platform::ShortcutHandler(hotkey_actions::on_global_shortcut); };
  services.reregister_win_hotkey_bindings = hotkey_actions::reregister_win_hotkey_bindings;
  services.start_keyboard_hook = [] { hotkeys::engine().start_keyboard_hook(); };
  services.observe_terminal_submit = hotkey_actions::observe_terminal_submit;
  services.set_key_observer = [](hotkeys::KeyObserver observer) {
    hotkeys::engine().set_key_observer(std::move(observer));
  };
  services.register_hotkey_handlers = hotkey_actions::register_hotkey_handlers;
  // Unlike the callables above, this is evaluated right here, so the names are those the command
  // table holds at this moment.
  services.command_names = ipc::command_table().names();
  return services;
}

}  // namespace

// The services are fully assembled before run is entered, since its arguments are evaluated first.
int main() { quillo::app::run(quillo::ipc::invoke_dispatcher, setup_services()); }

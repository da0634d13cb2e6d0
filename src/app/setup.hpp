#pragma once
// The setup step: run once by the shell, on the main thread, when its event loop starts. It sizes
// the main window, starts every long-lived task and thread that does not belong to one dictation,
// registers the program with the system (start at login, URL scheme), and brings up the hotkeys,
// the tray and the background polls.
//
// Much of what it starts belongs to subsystems built above the application core (the dictation
// engine, the hotkeys, the account, the windows subsystem, the tray). They reach setup as
// SetupServices, filled in by the program entry, so the core never links them; tests pass their own.
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/reachability.hpp"
#include "dictation/injection_request.hpp"
#include "dictation/types.hpp"
#include "hotkeys/hook.hpp"
#include "platform/app_handle.hpp"
#include "platform/registry.hpp"
#include "platform/shell_shortcuts.hpp"
#include "platform/shell_windows.hpp"
#include "runtime/runtime.hpp"

namespace quillo::app {

struct AppState;

// The main window's size, also its smallest.
inline constexpr platform::LogicalSize main_window_size{1300, 860};

// What start-up hands to the setup step: the saved settings it acts on and the insertion queue's
// receiving end.
struct SetupInputs {
  std::string language;
  // The insertion queue's receiving end, moved into the dictation output task.
  std::shared_ptr<runtime::Receiver<dictation::InjectionRequest>> output_receiver;
  bool autostart_initialized = false;
  bool context_awareness = true;
  bool auto_update_on_launch = true;
};

// The entry points setup starts. A member left empty is not started (tests leave out what they
// do not look at); the program fills every one.
struct SetupServices {
  using Handle = platform::AppHandle;

  // The current user's registry; none: the system's.
  std::shared_ptr<platform::Registry> registry;
  ReachabilityOptions reachability;

  // Dictation engine: the insertion queue's only reader.
  std::function<runtime::Task<void>(Handle, runtime::Receiver<dictation::InjectionRequest>)>
      dictation_output_task;
  // Windows subsystem: the two Vezov threads' bodies, the update check.
  std::function<void(Handle)> pulse_position_thread;
  std::function<void(Handle)> pulse_theme_thread;
  std::function<runtime::Task<void>(Handle)> update_check_task;
  // Tray: builds the tray icon with its menu (its error ends setup).
  std::function<std::expected<void, std::string>(const Handle&)> build_tray;
  // Tray: brings the main window forward by its rule; a second start without arguments calls it
  // where the desktop shows no tray icon, whose "Open Quillo" is missing then.
  std::function<void(const Handle&)> show_main_window;
  // Account: one task per deep link of the program's scheme.
  std::function<runtime::Task<void>(Handle, std::string)> handle_deep_link;
  // Hotkeys.
  // The global-shortcut handler; it reads the bindings and pressed flags through the app's state.
  std::function<platform::ShortcutHandler()> on_global_shortcut;
  std::function<void(const Handle&)> reregister_win_hotkey_bindings;
  std::function<void()> start_keyboard_hook;  // starts the hook thread once per process
  std::function<hotkeys::KeyObserver(const Handle&)> observe_terminal_submit;
  std::function<void(hotkeys::KeyObserver)> set_key_observer;
  std::function<void(const Handle&, AppState&)> register_hotkey_handlers;
  // The native commands, as "quillovoice --invoke" lists them.
  std::vector<std::string> command_names;
};

inline constexpr std::string_view hotkey_error_text =
    "Global hotkeys failed to register. Restart the app or check if another app is using the same shortcuts.";

// The fifteen steps. Only a tray that cannot be built is returned as an error (the shell then
// ends the program); every other failure is logged or ignored, and a thread that cannot be
// created ends the program.
std::expected<void, std::string> setup_app(const platform::AppHandle& app, const SetupInputs& inputs,
                                           const SetupServices& services);

}  // namespace quillo::app

#pragma once
// One dispatcher for the hotkey actions, whichever route reported the key: the keyboard hook, the
// Fn-key layer or the shell's global-shortcut service. A route translates its event into an action
// and a press or release; where the routes' rules differ (the sign-in check, the pressed flag,
// where the work runs, their log lines) its HotkeyRoute says how.
#include <optional>
#include <string_view>

#include "hotkey_actions/services.hpp"
#include "hotkeys/config.hpp"

namespace quillo::hotkey_actions {

using hotkeys::HotkeyAction;

// The action of a name in hotkeys.json ("dictation", "command", "handsfree", "paste"); none for
// any other.
std::optional<HotkeyAction> hotkey_action_named(std::string_view name);
std::string_view action_name(HotkeyAction action);

struct HotkeyRoute {
  // What a press of dictation or Vaver Avor does with the action's pressed flag.
  enum class Flag {
    none,         // keeps none
    stale_state,  // resets what an earlier press left behind, then sets the flag
    stuck_flag,   // a press with the flag set repeats one while the action runs, or follows a lost release
  };
  // Where the paste runs: on a thread of its own, or on the run time's blocking pool; never on the
  // reporting thread, which may be one that must not wait.
  enum class Paste { own_thread, blocking_pool };

  bool checks_sign_in = true;  // the presses of dictation, Vaver Avor and paste
  bool handsfree_checks_sign_in = true;
  Flag flag = Flag::none;
  // The press's work runs in run_fn_action on the run time, after its "Fn press fired" line.
  bool on_task = false;
  Paste paste = Paste::blocking_pool;
  // The flag's lines, for dictation and for Vaver Avor: found set while idle, and set again by
  // another press meanwhile (stale_state only).
  std::string_view dictation_stuck;
  std::string_view dictation_still_stuck;
  std::string_view command_stuck;
  std::string_view command_still_stuck;
};

extern const HotkeyRoute hook_route;
extern const HotkeyRoute fn_route;
extern const HotkeyRoute global_shortcut_route;

// A press or release of `action` that `route` reported. Runs on the reporting thread (the hook's,
// a confirmation thread, the shortcut service's), so it only reads state, sets flags and spawns.
void dispatch_hotkey(const Handle& app, const HotkeyRoute& route, HotkeyAction action, bool pressed);

}  // namespace quillo::hotkey_actions

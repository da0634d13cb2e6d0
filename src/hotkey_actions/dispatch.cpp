/*
 * Turns a reported press or release into the start or stop of an action, with the HotkeyRoute
 * choosing the rules. A press passes the route's sign-in check, then the pressed flag, and either
 * can end it before work starts; dictation then reserves a token, and the work goes to a task, a
 * thread or a service call. Dictation and command also act on release, which clears the flag and
 * stops the recording. The pressed flags sit in the shared HotkeyState, so a flag left set by one
 * press affects how a later one is judged.
 */
#include "hotkey_actions/dispatch.hpp"

#include <atomic>
#include <string>
#include <system_error>
#include <thread>

#include "app/app_state.hpp"
#include "hotkey_actions/bindings.hpp"
#include "hotkey_actions/fn_and_global.hpp"
#include "log/log.hpp"
#include "platform/shell.hpp"

namespace quillo::hotkey_actions {

const HotkeyRoute hook_route{
    .flag = HotkeyRoute::Flag::stale_state,
    .paste = HotkeyRoute::Paste::own_thread,
    .dictation_stuck = "Windows dictation hotkey flag was stuck while idle, resetting",
    .dictation_still_stuck = "Windows dictation hotkey flag was still stuck after reset",
    .command_stuck = "Windows command hotkey flag was stuck while idle, resetting",
    .command_still_stuck = "Windows command hotkey flag was still stuck after reset",
};

// No flag is kept, so a release goes straight to the stop call. With on_task set, press returns
// before its switch, and the paste field is not read on this route.
const HotkeyRoute fn_route{
    .checks_sign_in = false,
    .handsfree_checks_sign_in = false,
    .on_task = true,
};

// Handsfree skips the sign-in check here, while dictation, command and paste keep it through the
// default of checks_sign_in.
const HotkeyRoute global_shortcut_route{
    .handsfree_checks_sign_in = false,
    .flag = HotkeyRoute::Flag::stuck_flag,
    .dictation_stuck = "Dictation hotkey flag was stuck (missed Release event), resetting",
    .command_stuck = "Command hotkey flag was stuck (missed Release event), resetting",
};

namespace {

constexpr std::string_view stale_press = "stale Windows hotkey press";

bool is_push_to_talk(HotkeyAction action) {
  return action == HotkeyAction::dictation || action == HotkeyAction::command;
}

// Maps every action but dictation to command, so callers must have passed is_push_to_talk first;
// handsfree or paste would otherwise touch the command flag.
hotkeys::HeldAction held(HotkeyAction action) {
  return action == HotkeyAction::dictation ? hotkeys::HeldAction::dictation : hotkeys::HeldAction::command;
}

bool is_idle(app::AppState& state, HotkeyAction action) {
  if (action == HotkeyAction::dictation) return state.dictation.dictation_state().is_idle();
  return state.command.command_state() == command_mode::CommandState::idle;
}

// What a press whose release was lost leaves behind: a stop signal, a state that is not Idle or a
// capture (each read under its own lock, in that order).
bool left_behind(app::AppState& state, HotkeyAction action) {
  if (action == HotkeyAction::dictation) {
    // All three values are read before they are combined, so no read is skipped when an earlier
    // one already decides the result.
    const bool idle = state.dictation.dictation_state().is_idle();
    const bool has_stop = state.dictation.has_recording_stop();
    const bool has_capture = state.captures.holds(audio::CaptureSlot::dictation);
    return has_stop || !idle || has_capture;
  }
  const bool idle = state.command.command_state() == command_mode::CommandState::idle;
  const bool has_stop = state.command.has_command_stop();
  const bool has_capture = state.captures.holds(audio::CaptureSlot::command);
  return has_stop || !idle || has_capture;
}

// The hook's rule: false when the press is to start nothing.
bool take_flag_after_repair(const Handle& app, const HotkeyRoute& route, HotkeyAction action) {
  app::AppState& state = app->state<app::AppState>();
  hotkeys::HotkeyState& keys = state.hotkeys;
  const bool dictation = action == HotkeyAction::dictation;
  // Read before the repair, which separates two cases: leftovers call for a full reset, while a
  // flag set with nothing running only needs a warning and a clear. A press that arrives while the
  // action still runs also counts as leftovers and resets it.
  const bool was_pressed = keys.is_pressed(held(action));
  if (left_behind(state, action)) {
    if (dictation) {
      hotkey_services()->force_dictation_reset(app, stale_press);
    } else {
      force_magic_edit_reset(app, stale_press);
    }
    keys.clear_pressed(held(action));
  } else if (was_pressed) {
    log::warn(log::target::lib, "{}", dictation ? route.dictation_stuck : route.command_stuck);
    keys.clear_pressed(held(action));
  }
  // mark_pressed sets the flag and tells whether it was set already. The flag was clear after the
  // repair, so true here means a competing press won, and this one starts nothing even if it
  // clears the flag below.
  if (!keys.mark_pressed(held(action))) return true;
  // Another press set the flag in between.
  if (is_idle(state, action)) {
    log::warn(log::target::lib, "{}", dictation ? route.dictation_still_stuck : route.command_still_stuck);
    keys.clear_pressed(held(action));
  }
  return false;
}

// The global shortcut's rule: false when the press is to start nothing.
bool take_flag_unless_running(const HotkeyRoute& route, app::AppState& state, HotkeyAction action) {
  // Three cases: flag clear, so it is set and the press starts; flag set while the action runs, so
  // the press is a repeat; flag set while idle, so a release was lost and the press starts after a
  // warning.
  if (!state.hotkeys.mark_pressed(held(action))) return true;
  if (!is_idle(state, action)) return false;  // a repeated press while held
  log::warn(log::target::lib, "{}",
            action == HotkeyAction::dictation ? route.dictation_stuck : route.command_stuck);
  // The flag stays set, now standing for this press, so that its own release can clear it.
  return true;
}

void paste_on_own_thread(const Handle& app, std::string text) {
  // The paste sends keys of its own, which the hook thread could not see while it is inside the
  // hook procedure.
  try {
    // The thread is detached, so it owns copies of the handle and the text. The std::thread
    // constructor throws system_error when no thread can be started, and the catch turns that into
    // a reported paste failure.
    std::thread([app, text = std::move(text)] { run_paste_thread(app, text); }).detach();
  } catch (const std::system_error& e) {
    report_paste_failure(app, fmt::format("Failed to start paste thread: {}", e.what()));
  }
}

// Handsfree and paste act on the press alone. There is no sign-in check, so a recording can still
// be stopped after the token is gone.
void release(const Handle& app, const HotkeyRoute& route, HotkeyAction action) {
  if (!is_push_to_talk(action)) return;
  if (route.flag != HotkeyRoute::Flag::none) app->state<app::AppState>().hotkeys.clear_pressed(held(action));
  const auto services = hotkey_services();
  if (action == HotkeyAction::dictation) {
    services->stop_recording(app);
  } else {
    services->stop_command_recording(app);
  }
}

void press(const Handle& app, const HotkeyRoute& route, HotkeyAction action) {
  app::AppState& state = app->state<app::AppState>();
  const bool flagged = is_push_to_talk(action) && route.flag != HotkeyRoute::Flag::none;
  const bool sign_in =
      action == HotkeyAction::handsfree ? route.handsfree_checks_sign_in : route.checks_sign_in;
  if (sign_in && !require_sign_in(app)) {
    // A refused press must not leave an earlier flag set, or the next press could be taken for a
    // repeat.
    if (flagged) state.hotkeys.clear_pressed(held(action));
    return;
  }
  if (flagged) {
    const bool go = route.flag == HotkeyRoute::Flag::stale_state
                        ? take_flag_after_repair(app, route, action)
                        : take_flag_unless_running(route, state, action);
    if (!go) return;
  }
  const auto services = hotkey_services();
  std::optional<std::uint64_t> token;
  // Reserved on the reporting thread, before any task is spawned, so a release handled next on
  // that thread comes after the reservation even if the start has not run yet.
  if (action == HotkeyAction::dictation) token = services->reserve_push_to_talk_start(state);
  if (route.on_task) {
    fire_fn_action(app, action_name(action), token);
    return;
  }
  switch (action) {
    case HotkeyAction::dictation:
      // The token always has a value here, because the reservation above is made for exactly this
      // action.
      app->runtime().spawn(run_dictation_start(app, *token));
      break;
    case HotkeyAction::command:
      app->runtime().spawn(run_command_start(app));
      break;
    case HotkeyAction::handsfree:
      services->toggle_dictation(app);
      break;
    case HotkeyAction::paste:
      if (std::optional<std::string> text = last_result_to_paste(app)) {
        if (route.paste == HotkeyRoute::Paste::own_thread) {
          paste_on_own_thread(app, std::move(*text));
        } else {
          app->runtime().spawn(paste_on_blocking_pool(app, std::move(*text)));
        }
      }
      break;
  }
}

}  // namespace

std::optional<HotkeyAction> hotkey_action_named(std::string_view name) {
  if (const hotkeys::HotkeyActionInfo* info = hotkeys::hotkey_action_named(name)) return info->action;
  return std::nullopt;
}

std::string_view action_name(HotkeyAction action) { return hotkeys::hotkey_action_info(action).name; }

void dispatch_hotkey(const Handle& app, const HotkeyRoute& route, HotkeyAction action, bool pressed) {
  if (pressed) {
    press(app, route, action);
  } else {
    release(app, route, action);
  }
}

}  // namespace quillo::hotkey_actions

/*
 * Turns the current shortcut strings into keyboard hook bindings and supplies the code behind
 * them. A rebuild clears the engine, reads the bindings once, registers handlers for each action
 * that has a shortcut of its own, and passes the chords with a main key to the platform. Each
 * handler forwards its press or release to dispatch_hotkey with hook_route. The remaining
 * functions run starts and pastes, report their failures, check for sign-in, and watch for the key
 * that submits a terminal line.
 */
#include "hotkey_actions/bindings.hpp"

#include "app/app_state.hpp"
#include "command_mode/command_mode.hpp"
#include "dictation/dictation.hpp"
#include "dictation/errors.hpp"
#include "dictation/paste_last.hpp"
#include "hotkey_actions/dispatch.hpp"
#include "injection/injection.hpp"
#include "log/log.hpp"
#include "platform/event_names.hpp"
#include "platform/key_grabs.hpp"
#include "platform/shell.hpp"
#include "platform/shell_events.hpp"

namespace quillo::hotkey_actions {
namespace {

// The handlers hold the application weakly: a binding outlives no shell.
hotkeys::HookCallback handler(const Handle& app, void (*action)(const Handle&)) {
  return [weak = std::weak_ptr<platform::Shell>(app), action] {
    // The locked handle keeps the shell alive until the action returns; once the shell is gone,
    // the binding does nothing.
    if (auto app = weak.lock()) action(app);
  };
}

// The chord a shortcut with a main key binds, which the hook must take from the applications.
std::optional<platform::KeyChord> key_chord(std::string_view shortcut) {
  const std::optional<hotkeys::ParsedShortcut> parsed = hotkeys::parse_hotkey(shortcut);
  // A shortcut of modifiers alone, such as "ctrl+shift", has no main key and so gives no chord;
  // the caller still registers it with the hook.
  if (!parsed || parsed->key.empty()) return std::nullopt;
  const std::optional<std::uint16_t> code = hotkeys::virtual_key_code(parsed->key);
  if (!code) return std::nullopt;
  return platform::KeyChord{*code, parsed->ctrl, parsed->shift, parsed->alt, parsed->super};
}

// The hook's press and release handlers of an action; hands-free and paste act on the press only.
std::pair<void (*)(const Handle&), void (*)(const Handle&)> hook_handlers(hotkeys::HotkeyAction action) {
  switch (action) {
    case hotkeys::HotkeyAction::dictation:
      return {on_dictation_hotkey_press, on_dictation_hotkey_release};
    case hotkeys::HotkeyAction::command:
      return {on_command_hotkey_press, on_command_hotkey_release};
    case hotkeys::HotkeyAction::handsfree:
      return {on_handsfree_hotkey_press, nullptr};
    case hotkeys::HotkeyAction::paste:
      // Leaves the switch for the shared return below, which also gives the function a result
      // after the last case.
      break;
  }
  return {on_paste_hotkey_press, nullptr};
}

}  // namespace

void reregister_win_hotkey_bindings(const Handle& app) {
  app::AppState& state = app->state<app::AppState>();
  hotkeys::HookEngine& engine = hotkeys::engine();
  // Clearing comes first, so that a shortcut that was changed or removed does not stay bound
  // beside the new ones.
  engine.clear_win_hotkey_bindings();
  // One reading of the bindings, so the hook's list is all of one change.
  const auto bindings = state.hotkeys.bindings();
  // Indexed by the action's enum value, not by its place in the table, so the values must stay
  // below the table's size.
  std::array<std::string, hotkeys::hotkey_action_table.size()> shortcuts;
  std::vector<platform::KeyChord> chords;
  for (const hotkeys::HotkeyActionInfo& info : hotkeys::hotkey_action_table) {
    // Stored before the skip below, so the closing log line also shows the shortcuts of actions
    // that get no binding here.
    const std::string& shortcut = shortcuts[static_cast<std::size_t>(info.action)] =
        bindings->current_string(info.name);
    // An action with an Fn shortcut is the Fn layer's; one without a shortcut has no binding.
    if (bindings->fn_bindings.contains(std::string(info.name)) || shortcut.empty()) continue;
    if (auto chord = key_chord(shortcut)) chords.push_back(*chord);
    const auto [press, release] = hook_handlers(info.action);
    // A null release handler marks an action that acts on the press only; wrapping the null
    // pointer in handler() would give a callback that calls it.
    engine.register_win_hotkey_binding(shortcut, handler(app, press),
                                       release ? handler(app, release) : nullptr);
  }
  // Handed over once as a complete list, which is empty when no bound shortcut has a main key.
  platform::set_grabbed_chords(std::move(chords));
  using hotkeys::HotkeyAction;
  const auto shown = [&shortcuts](HotkeyAction action) -> const std::string& {
    return shortcuts[static_cast<std::size_t>(action)];
  };
  log::info(log::target::lib, "win_hotkey bindings re-registered (dict={}, cmd={}, hf={}, paste={})",
            shown(HotkeyAction::dictation), shown(HotkeyAction::command), shown(HotkeyAction::handsfree),
            shown(HotkeyAction::paste));
}

// With no token, the bar is hidden if that service is set, and the main window is raised if there
// is one. The navigate event is sent in either case, and the false result tells the caller to drop
// the action.
bool require_sign_in(const Handle& app) {
  if (app->state<app::AppState>().account.jwt()) return true;
  if (auto hide = hotkey_services()->hide_quillo_bar) hide(app);
  if (auto main = app->window("main")) {
    (void)main->show();
    (void)main->set_focus();
  }
  platform::emit_text(app, platform::events::navigate, "login");
  return false;
}

// The last argument tells a press (true) from a release (false). Hands-free and paste have no
// release twin, matching the null handlers in hook_handlers.
void on_dictation_hotkey_press(const Handle& app) {
  dispatch_hotkey(app, hook_route, HotkeyAction::dictation, true);
}
void on_dictation_hotkey_release(const Handle& app) {
  dispatch_hotkey(app, hook_route, HotkeyAction::dictation, false);
}
void on_command_hotkey_press(const Handle& app) {
  dispatch_hotkey(app, hook_route, HotkeyAction::command, true);
}
void on_command_hotkey_release(const Handle& app) {
  dispatch_hotkey(app, hook_route, HotkeyAction::command, false);
}
void on_handsfree_hotkey_press(const Handle& app) {
  dispatch_hotkey(app, hook_route, HotkeyAction::handsfree, true);
}
void on_paste_hotkey_press(const Handle& app) { dispatch_hotkey(app, hook_route, HotkeyAction::paste, true); }

void report_failed_start(const Handle& app, const StartResult& started, std::string_view line,
                         StartedMode mode) {
  // Dictation passes the whole result on, success included, and leaves the decision to its own
  // reporter; the command branch checks for a failure here.
  if (mode == StartedMode::dictation) {
    dictation::report_failed_start(app, started, line);
  } else if (!started) {
    // The bare error and the log line travel separately. The line is a run-time format string, so
    // it needs a valid placeholder for the error: "Command mode failed: {}" with "busy" logs
    // "Command mode failed: busy".
    command_mode::report_error(
        app, started.error(),
        dictation::ErrorLine{log::target::lib, fmt::format(fmt::runtime(line), started.error())});
  }
}

// The handle is taken by value, so the coroutine frame owns it while the start is suspended; a
// reference could dangle once the caller has returned.
runtime::Task<void> run_dictation_start(Handle app, std::uint64_t token) {
  const auto services = hotkey_services();
  const StartResult started = co_await services->start_dictation(app, token, false);
  report_failed_start(app, started, "Dictation start failed: {}", StartedMode::dictation);
}

runtime::Task<void> run_command_start(Handle app) {
  const auto services = hotkey_services();
  // The press set the command pressed flag: a release before the start's stop signal exists
  // still ends this start.
  const StartResult started = co_await services->start_command_mode(app, {.from_hotkey = true});
  report_failed_start(app, started, "Command mode failed: {}", StartedMode::command);
}

void force_magic_edit_reset(const Handle& app, std::string_view reason) {
  app::AppState& state = app->state<app::AppState>();
  // After a lost release nothing else would clear this flag, and the command key would still count
  // as held, so it is cleared along with the command itself.
  state.hotkeys.clear_pressed(hotkeys::HeldAction::command);
  command_mode::force_reset_command(app, reason);
}

// An empty last result counts as none. The error is already reported here, so a caller that gets
// nullopt has only to stop.
std::optional<std::string> last_result_to_paste(const Handle& app) {
  std::string text = app->state<app::AppState>().dictation.last_result();
  if (!text.empty()) return text;
  dictation::report_error(app, dictation::nothing_to_paste);
  return std::nullopt;
}

void report_paste_failure(const Handle& app, std::string_view error) {
  dictation::report_error(
      app, fmt::format("Paste failed: {}", error),
      dictation::ErrorLine{log::target::lib, fmt::format("Paste last dictation failed: {}", error)});
}

// Injects on the calling thread and returns when that is done, so it must run where waiting is
// allowed.
void run_paste_thread(const Handle& app, const std::string& text) {
  auto pasted = hotkey_services()->inject_text_inner(text);
  if (!pasted) {
    report_paste_failure(app, pasted.error());
  }
}

runtime::Task<void> paste_on_blocking_pool(Handle app, std::string text) {
  // The closure owns its handle and text because it runs on another thread; the coroutine resumes
  // only after the paste has finished.
  auto paste = [app, text = std::move(text)] { run_paste_thread(app, text); };
  co_await app->runtime().spawn_blocking(std::move(paste));
}

hotkeys::KeyObserver observe_terminal_submit(const Handle& app) {
  return [weak = std::weak_ptr<platform::Shell>(app)](std::uint16_t key, bool ctrl, bool shift, bool alt,
                                                      bool win) {
    // Both tests need the exact modifiers: Shift+Enter and Ctrl+Shift+J do not count as a submit.
    const bool enter = key == platform::vk::enter && !ctrl && !shift && !alt && !win;
    const bool ctrl_j = key == platform::vk::letter('j') && ctrl && !shift && !alt && !win;
    // Other keys leave here, before the shell is locked or any state is read, which keeps ordinary
    // typing cheap.
    if (!enter && !ctrl_j) return;
    auto app = weak.lock();
    if (!app) return;
    app::AppState& state = app->state<app::AppState>();
    const auto last = state.dictation.last_injected_text();
    // Goes by the process recorded with the last injection: after a paste into a program that is
    // not a terminal, Enter leaves the record in place.
    if (!last || !injection::is_terminal_process(last->second)) return;
    dictation::forget_last_injection(state);
  };
}

}  // namespace quillo::hotkey_actions

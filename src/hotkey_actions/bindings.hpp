#pragma once
// The four hotkey actions on the keyboard hook: the bindings built from the current shortcut
// strings, and their handlers, which hand each press and release to dispatch_hotkey with the
// hook's rules (dispatch.hpp). Handlers run on the hook thread or a press confirmation thread
// while a binding list is locked, so they only read state, set flags, fire signals and spawn;
// starts run on the run time and the paste on a thread of its own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hotkey_actions/services.hpp"
#include "runtime/runtime.hpp"

namespace quillo::hotkey_actions {

// Rebuilds the hook's bindings from the current shortcut strings; an action with an Fn shortcut
// gets none. Must not be called from a handler.
void reregister_win_hotkey_bindings(const Handle& app);

// True when signed in; otherwise hides the Vezov window, brings "main" forward and sends
// `navigate` "login".
bool require_sign_in(const Handle& app);

void on_dictation_hotkey_press(const Handle& app);
void on_dictation_hotkey_release(const Handle& app);
void on_command_hotkey_press(const Handle& app);
void on_command_hotkey_release(const Handle& app);
void on_handsfree_hotkey_press(const Handle& app);
void on_paste_hotkey_press(const Handle& app);

// Ends a Vaver Avor left over from a lost release and sends `command-state` "idle".
void force_magic_edit_reset(const Handle& app, std::string_view reason);

runtime::Task<void> run_dictation_start(Handle app, std::uint64_t token);
runtime::Task<void> run_command_start(Handle app);
// Pastes `text`; a failure is logged and sent as `dictation-error` "Paste failed: {}".
void run_paste_thread(const Handle& app, const std::string& text);
// The same paste on the run time's blocking pool, for a route whose thread must not wait.
runtime::Task<void> paste_on_blocking_pool(Handle app, std::string text);
// Logs "Paste last dictation failed: {}" and sends `dictation-error` "Paste failed: {}".
void report_paste_failure(const Handle& app, std::string_view error);
// The last result for a paste press; none (and `dictation-error` sent) when there is none.
std::optional<std::string> last_result_to_paste(const Handle& app);
// A failed start of a hotkey: logged at error level with `line` and sent as `dictation-error`
// (`command-error` for a Vaver Avor).
enum class StartedMode { dictation, command };
void report_failed_start(const Handle& app, const StartResult& started, std::string_view line,
                         StartedMode mode);

// The key observer: Enter, or Ctrl+J, after a paste into a terminal ends the previous-injection
// state.
hotkeys::KeyObserver observe_terminal_submit(const Handle& app);

}  // namespace quillo::hotkey_actions

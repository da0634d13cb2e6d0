/*
 * Takes the native state out of the signed-in session: captures, dictation and command mode are
 * ended first, then the account is signed out, and last the snapshot file and the crash reporter's
 * user are removed.
 */
#include "ipc/sign_out.hpp"

#include <system_error>
#include <utility>

#include "account/tokens.hpp"
#include "app/app_state.hpp"
#include "app/crash_report.hpp"
#include "command_mode/command_mode.hpp"
#include "dictation/dictation.hpp"
#include "log/log.hpp"

namespace quillo::ipc {

void clear_auth_state(app::AppState& state, runtime::Runtime& runtime) {
  log::info(log::target::lib, "clear_auth_state: clearing JWT, vocab, snippets, styles");
  state.hotkeys.release_all();

  // Each capture is taken out under its own lock and stopped on the blocking pool.
  state.captures.end_for_sign_out(runtime);
  dictation::end_for_sign_out(state, runtime);
  command_mode::end_for_sign_out(state, runtime);
  dictation::clear_abort(state);

  state.account.sign_out();
  state.pulse.clear_pre_click_target();

  if (const auto snapshot = vocabulary_snapshot_path()) {
    // With an error code, remove does not throw on a file system error, so a missing or locked
    // file cannot stop the sign-out.
    std::error_code ignored;
    std::filesystem::remove(*snapshot, ignored);
  }
  if (const auto reporter = app::program_crash_reporter()) reporter->remove_user();
}

}  // namespace quillo::ipc

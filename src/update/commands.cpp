/*
 * Runs update checks and installations for page commands and for a background task, building a
 * fresh updater each time from the shell's configuration. A check and an installation are each
 * guarded by their own flag in the shared update state, so a second caller is turned away at once
 * instead of waiting. The background task checks after a short delay, installs at once if the
 * settings ask for it, and then goes on checking periodically. Before that automatic installation
 * it raises the in-progress flag and stops recordings; a failed installation lowers the flag.
 */
#include "update/commands.hpp"

#include <filesystem>
#include <system_error>

#include "app/app_state.hpp"
#include "log/log.hpp"
#include "platform/event_names.hpp"
#include "platform/shell.hpp"
#include "platform/shell_events.hpp"
#include "update/updater.hpp"

namespace quillo::update {
namespace {

using platform::emit_text;

using namespace std::chrono_literals;

// The updater of the shell configuration; the program ends (exit code 0) once an installer has
// started, unless the updater installs in place.
std::expected<update::Updater, std::string> build_updater(const platform::AppHandle& app) {
  update::UpdaterConfig config = update::updater_config(app->context());
  std::error_code ignored;
  // If the link cannot be read the path comes back empty instead of throwing, and the updater then
  // leaves QUILLOVOICE_EXECUTABLE out of the installer's environment.
  config.own_executable = std::filesystem::read_symlink("/proc/self/exe", ignored).string();
  // The callback holds the shell weakly, so an updater does not keep it alive; if the shell is
  // already gone, the callback does nothing.
  config.end_program = [weak = std::weak_ptr<platform::Shell>(app)] {
    if (auto shell = weak.lock()) shell->exit(0);
  };
  return update::Updater::build(std::move(config));
}

// Ends a running check or installation when its work ends, however it ends.
template <void (UpdateState::*finish)()>
struct FinishGuard {
  // Build the guard only after the matching try_start call has succeeded. A refused caller that
  // held one would lower the flag of the work still running.
  UpdateState& state;
  ~FinishGuard() { (state.*finish)(); }
};

// A wait that never ends: the answer to a page whose install succeeded, as the program ends.
runtime::Task<void> wait_for_the_end() {
  auto [keep, never] = runtime::signal();
  (void)co_await never.wait();
}

}  // namespace

runtime::Task<UpdateOutcome> update_check(platform::AppHandle app) {
  auto& state = app->state<app::AppState>();
  if (!state.update.try_start_check()) {
    log::info(log::target::lib, "Update check already in progress, skipping");
    co_return UpdateOutcome{UpdateOutcome::Kind::failed, "in_progress"};
  }
  // The guard lives in the coroutine's frame, so the flag stays up across the co_await below and
  // drops at whichever co_return ends the check.
  FinishGuard<&UpdateState::finish_check> guard{state.update};
  auto updater = build_updater(app);
  if (!updater) co_return UpdateOutcome{UpdateOutcome::Kind::failed, updater.error()};
  auto checked = co_await updater->check();
  if (!checked) {
    log::warn(log::target::lib, "Update check failed: {}", checked.error());
    co_return UpdateOutcome{UpdateOutcome::Kind::failed,
                            fmt::format("Update check failed: {}", checked.error())};
  }
  // `checked` has two layers: the outer one holds an error, the inner one is empty when the
  // updater found nothing to offer.
  if (!*checked) co_return UpdateOutcome{UpdateOutcome::Kind::up_to_date, {}};
  co_return UpdateOutcome{UpdateOutcome::Kind::available, (*checked)->version};
}

runtime::Task<json::OrderedJson> check_for_update(platform::AppHandle app) {
  const UpdateOutcome outcome = co_await update_check(app);
  json::OrderedJson result = json::OrderedJson::object();
  switch (outcome.kind) {
    case UpdateOutcome::Kind::available:
      result["status"] = "available";
      result["version"] = outcome.text;
      break;
    case UpdateOutcome::Kind::up_to_date:
      result["status"] = "up_to_date";
      break;
    case UpdateOutcome::Kind::failed:
      // A refused check arrives as a failure whose text is exactly "in_progress", the literal
      // update_check returns. Changing it in one place only would report a running check as an
      // error.
      if (outcome.text == "in_progress") {
        result["status"] = "in_progress";
      } else {
        result["status"] = "error";
        result["message"] = outcome.text;
      }
      break;
  }
  co_return result;
}

runtime::Task<void> prepare_update(platform::AppHandle app, RecordingStops stops) {
  auto& state = app->state<app::AppState>();
  // The flag goes up before the recordings are stopped, so no new one can begin in between.
  // Nothing here lowers it again: the installation that follows does so if it fails.
  state.update.mark_in_progress();
  // Each state is copied under its own lock, which is released before the stop takes it again.
  if (!state.dictation.dictation_state().is_idle() && stops.stop_recording) stops.stop_recording(app);
  const bool command_idle = state.command.with_command_state(
      [](const command_mode::CommandState& s) { return s.kind == command_mode::CommandState::Kind::idle; });
  if (!command_idle && stops.stop_command_recording) stops.stop_command_recording(app);
  // The stops return nothing that could be awaited, so a fixed wait stands in for their
  // completion.
  co_await runtime::sleep_for(8s);
}

runtime::Task<std::string> download_and_install_update(platform::AppHandle app) {
  // The running installation owns update_in_progress: a refused one leaves it as it is.
  auto& state = app->state<app::AppState>();
  if (!state.update.try_start_install()) co_return std::string(install_already_running);
  // On success this coroutine stays suspended in the final wait, so the guard is not destroyed
  // there and further installations are refused while the program goes down.
  FinishGuard<&UpdateState::finish_install> running{state.update};
  // Failures after the refusal above go through here, so the in-progress flag is down before the
  // caller sees the message.
  const auto fail = [&state](std::string message) {
    state.update.clear_in_progress();
    return message;
  };
  auto updater = build_updater(app);
  if (!updater) co_return fail(updater.error());
  auto checked = co_await updater->check();
  if (!checked) co_return fail(checked.error());
  if (!*checked) co_return fail("No update available");
  auto installed = co_await updater->download_and_install(std::move(**checked));
  if (!installed) co_return fail(fmt::format("Update install failed: {}", installed.error()));
  // Installed in place with the program still running: it starts again as the new version. A
  // restart that cannot happen leaves the program running, and says why.
  if (*installed == update::Installed::restart_needed) {
    if (auto restarted = app->restart(); !restarted) co_return fail(restarted.error());
  }
  // The program is ending (or starting again).
  co_await wait_for_the_end();
  co_return std::string();
}

runtime::Task<std::expected<void, std::string>> install_update(platform::AppHandle app) {
  // The awaited call returns only when it fails, so its text can be wrapped as an error
  // unconditionally; a successful installation gives the page no answer.
  co_return std::unexpected(co_await download_and_install_update(std::move(app)));
}

std::chrono::seconds update_period_offset(std::chrono::system_clock::time_point now) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // A negative count would turn into a huge unsigned number in the cast below.
  if (since_epoch < 0) return 0s;
  const unsigned __int128 nanos = static_cast<unsigned __int128>(since_epoch);
  // The remainder of a nanosecond count is taken as seconds, giving 0 to 3,599. For 1 s and 5 ns
  // after 1970, 1,000,000,005 % 3600 = 2805, so the offset is 2,805 s.
  return std::chrono::seconds(static_cast<long long>(nanos % 3600));
}

runtime::Task<void> update_check_task(platform::AppHandle app, RecordingStops stops,
                                      UpdateTaskOptions options) {
  auto& state = app->state<app::AppState>();
  co_await runtime::sleep_for(options.first_delay);
  const UpdateOutcome first = co_await update_check(app);
  switch (first.kind) {
    case UpdateOutcome::Kind::failed:
      log::warn(log::target::lib, "Update check failed: {}", first.text);
      break;
    case UpdateOutcome::Kind::up_to_date:
      log::info(log::target::lib, "App is up to date");
      break;
    case UpdateOutcome::Kind::available:
      if (state.settings.auto_update_on_launch()) {
        log::info(log::target::lib, "Startup update available: v{} — auto-installing", first.text);
        emit_text(app, platform::events::update_installing, first.text);
        co_await prepare_update(app, stops);
        // This returns only on failure, so what follows is the failure path: the page hears the
        // reason, and then that the version is available, as it would without automatic
        // installation.
        const std::string message = co_await download_and_install_update(app);
        log::warn(log::target::lib, "Startup auto-update failed: {}", message);
        emit_text(app, platform::events::update_install_failed, message);
        emit_text(app, platform::events::update_available, first.text);
      } else {
        log::info(log::target::lib, "Update available: v{}", first.text);
        emit_text(app, platform::events::update_available, first.text);
      }
      break;
  }
  // Computed once, so the waits below all have the same length: between 14,400 and 17,999 s with
  // the default period. Each wait starts when the previous check has ended.
  const auto period = options.period + update_period_offset(options.wall_clock());
  for (;;) {
    co_await runtime::sleep_for(period);
    const UpdateOutcome outcome = co_await update_check(app);
    switch (outcome.kind) {
      case UpdateOutcome::Kind::failed:
        log::warn(log::target::lib, "Periodic update check failed: {}", outcome.text);
        break;
      // A periodic check only announces the version, whatever auto_update_on_launch says; a failed
      // one is logged and the loop goes on.
      case UpdateOutcome::Kind::available:
        log::info(log::target::lib, "Periodic check: update available v{}", outcome.text);
        emit_text(app, platform::events::update_available, outcome.text);
        break;
      case UpdateOutcome::Kind::up_to_date:
        log::info(log::target::lib, "Periodic check: app is up to date");
        break;
    }
  }
}

}  // namespace quillo::update

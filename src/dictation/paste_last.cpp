/*
 * Pastes the stored result as it is, without the output worker's spacing decision or latency
 * report. The overloads feed into one another: the task runs the state form, which supplies the
 * program's injector to the first.
 */
#include "dictation/paste_last.hpp"
#include "app/app_state.hpp"
#include "platform/shell.hpp"

namespace quillo::dictation {

std::expected<void, std::string> paste_last_dictation(app::AppState& state, injection::Injector& injector) {
  const std::string text = state.dictation.last_result();  // the lock is not held during the paste
  if (text.empty()) return std::unexpected(std::string(nothing_to_paste));
  return injector.inject_text_inner(text);
}

std::expected<void, std::string> paste_last_dictation(app::AppState& state) {
  return paste_last_dictation(state, *injection::injector());
}

runtime::Task<std::expected<void, std::string>> paste_last_dictation_task(platform::AppHandle app) {
  // The handle is captured by value, so the job has its own while it waits for a pool thread.
  auto paste = [app] { return paste_last_dictation(app->state<app::AppState>()); };
  co_return co_await app->runtime().spawn_blocking(std::move(paste));
}

}  // namespace quillo::dictation

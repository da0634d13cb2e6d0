#include "ipc/sign_out.hpp"

#include <system_error>
#include <utility>

#include "app/crash_report.hpp"
#include "app/stt_prefetch.hpp"
#include "log/log.hpp"

namespace quillo::ipc {

void clear_auth_state(app::AppState& state) {
  log::info(log::target::lib, "clear_auth_state: clearing JWT, vocab, snippets, styles");
  state.dictation_hotkey_pressed->store(false);
  state.command_hotkey_pressed->store(false);

  // Each member is taken out under its own lock (take()) and stopped after the lock is dropped.
  if (auto prewarmed = state.prewarmed_audio.take()) audio::release_prewarmed_audio(std::move(*prewarmed));
  if (auto stop = state.recording_stop.take()) stop->raise();
  if (auto capture = state.dictation_capture.take()) capture->stop();
  state.dictation_state.set(dictation::DictationState::idle());
  state.command_state.set(command_mode::CommandState::idle);
  // Dropped unsent: a waiting Vaver Avor recording sees its signal closed.
  state.command_stop.set(std::nullopt);
  if (auto capture = state.command_capture.take()) capture->stop();
  state.abort_requested = false;
  state.aborted_session_id.set(std::nullopt);

  state.jwt.set(std::nullopt);
  // Also moves the cache's generation on, so a pre-fetch in flight cannot refill it.
  app::invalidate_prefetched_stt_token(state);
  state.vocabulary.with([](auto& v) { formatting::set_vocabulary_terms(v, {}); });
  state.snippets.with([](auto& v) { formatting::build_snippet_set(v, {}); });
  state.writing_styles.set({});
  state.pre_click_target.set(std::nullopt);

  if (const auto snapshot = vocabulary_snapshot_path()) {
    std::error_code ignored;
    std::filesystem::remove(*snapshot, ignored);
  }
  if (const auto reporter = app::program_crash_reporter()) reporter->remove_user();
}

}  // namespace quillo::ipc

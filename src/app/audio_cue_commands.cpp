/*
 * Starts the error cue and keeps session recordings: write_session_wav saves the audio first and
 * only then hands the result to session_audio_files, where get_session_audio looks it up by
 * session id.
 */
#include "app/audio_cue_commands.hpp"

#include "app/app_state.hpp"
#include "audio/audio.hpp"

namespace quillo::app {

void play_error_cue_cmd() { audio::spawn_error_cue(); }

void write_session_wav(AppState& state, std::string_view session_id, std::span<const std::uint8_t> audio,
                       std::uint32_t sample_rate) {
  auto saved = audio::save_session_wav(session_id, audio, sample_rate);
  if (!saved) return;
  state.session_audio_files.hold(std::move(*saved));
}

std::optional<std::string> get_session_audio(AppState& state, std::string_view session_id) {
  return state.session_audio_files.find(session_id);
}

}  // namespace quillo::app

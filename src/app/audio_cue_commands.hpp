#pragma once
// The cue command of the pages and the session recordings held in AppState.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/app_state_fwd.hpp"

namespace quillo::app {

// Command play_error_cue_cmd: starts the error cue on a thread of its own and returns at once.
void play_error_cue_cmd();

// Writes the session's recording ("quillo-audio-{}.wav" in the temporary folder) and holds it in
// session_audio_files, deleting the oldest recordings beyond three. Failures are logged; the
// list is then left as it was.
void write_session_wav(AppState& state, std::string_view session_id, std::span<const std::uint8_t> audio,
                       std::uint32_t sample_rate);

// Command get_session_audio: the path of the session's held recording while its file exists,
// else none.
std::optional<std::string> get_session_audio(AppState& state, std::string_view session_id);

}  // namespace quillo::app

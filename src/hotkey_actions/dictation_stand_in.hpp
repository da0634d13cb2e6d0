#pragma once
// Stand-ins for the dictation engine's operations that the hotkey actions call, until the engine
// is built: the reservation of a push-to-talk start is complete; a start fails with "Dictation is
// not built yet"; the stop, the toggle and the forced reset do the part that needs no session.
#include <cstdint>
#include <optional>
#include <string_view>

#include "hotkey_actions/services.hpp"

namespace quillo::hotkey_actions {

inline constexpr std::string_view dictation_not_built = "Dictation is not built yet";

// The next token (counter plus 1), stored as a new pending reservation in place of an older one.
std::uint64_t reserve_push_to_talk_start(app::AppState& state);
runtime::Task<StartResult> start_dictation_stand_in(Handle app, std::optional<std::uint64_t> token,
                                                    bool hands_free);
// Cancels a pending reservation and records the release time.
void stop_recording_stand_in(const Handle& app);
// Nothing without an access token; otherwise logs that dictation is not built.
void toggle_dictation_stand_in(const Handle& app);
// Logs "Forcing dictation reset: {}", clears both pressed flags, cancels the pre-warm, drops a
// capture and the stop signal, sets Idle and sends `dictation-state` "idle".
void force_dictation_reset_stand_in(const Handle& app, std::string_view reason);

}  // namespace quillo::hotkey_actions

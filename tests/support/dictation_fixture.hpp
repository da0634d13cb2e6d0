#pragma once
// Puts the dictation engine's state, or command mode's, where a test begins (a recording under way,
// a stop signal stored, a paste remembered, an abort mark, a Vaver Avor processing), as their own
// operations would have left it. Only tests build fixtures so; the program changes these fields
// through the engine's and command mode's operations alone.
#include "app/app_state.hpp"
#include "command_mode/mode_fields.hpp"
#include "dictation/engine.hpp"

namespace quillo::test {

inline dictation::EngineFields& dictation_fixture(app::AppState& state) {
  return dictation::detail::engine_of(state);
}

inline command_mode::ModeFields& command_fixture(app::AppState& state) {
  return command_mode::detail::mode_of(state);
}

}  // namespace quillo::test

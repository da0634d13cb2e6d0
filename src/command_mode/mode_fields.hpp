#pragma once
// Command mode's own fields, for its operations; not included outside src/command_mode/.
#include "app/app_state.hpp"

namespace quillo::command_mode::detail {

inline ModeFields& fields(ModeState& state) { return state.fields_; }
inline ModeFields& mode_of(app::AppState& state) { return fields(state.command); }

}  // namespace quillo::command_mode::detail

#pragma once
// Helpers shared by the engine's source files; not included outside src/dictation/.
#include <string_view>

#include "app/app_state.hpp"
#include "dictation/log_target.hpp"
#include "platform/shell.hpp"

namespace quillo::dictation::detail {

inline app::AppState& state_of(const platform::AppHandle& app) { return app->state<app::AppState>(); }

// Sends `dictation-state` with the bare name; a failed send is ignored.
void emit_state(const platform::AppHandle& app, std::string_view name);

}  // namespace quillo::dictation::detail

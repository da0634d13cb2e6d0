#pragma once
// Helpers shared by the engine's source files; not included outside src/dictation/.
#include <string_view>

#include "app/app_state.hpp"
#include "dictation/log_target.hpp"
#include "platform/shell.hpp"

namespace quillo::dictation::detail {

inline app::AppState& state_of(const platform::AppHandle& app) { return app->state<app::AppState>(); }

// The engine's own fields, which its operations alone change.
inline EngineFields& fields(EngineState& state) { return state.fields_; }
inline EngineFields& engine_of(app::AppState& state) { return fields(state.dictation); }
inline EngineFields& engine_of(const platform::AppHandle& app) { return engine_of(state_of(app)); }

// The dictation state's changes that the pages hear of go through `transition`, the one sender of
// `dictation-state` (a failed send is ignored). Two writes stay silent: the start's claim stores
// Starting before the pages are told, and the sign-out's reset tells nobody.
//
// What the pages are told: the state's name, or "processing" for a stopped recording whose text
// is still being worked on (the state itself is Idle by then).
enum class Shown { idle, starting, recording, processing };

// Stores `next` in `held`, dictation_state's value under the lock the caller holds, and tells the
// pages `shown`.
void transition(const platform::AppHandle& app, DictationState& held, DictationState next, Shown shown);
// The same, taking dictation_state's lock for the change and the send.
void transition(const platform::AppHandle& app, DictationState next, Shown shown);
// Tells the pages `shown` of a state already in place: the start's Starting, the Idle a press
// that came to nothing or a finished session leaves.
void transition(const platform::AppHandle& app, Shown shown);

}  // namespace quillo::dictation::detail

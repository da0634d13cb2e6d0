#pragma once
// Pasting the last dictation's or Vaver Avor's result again, into whatever has the focus now.
#include <expected>
#include <string>
#include <string_view>

#include "app/app_state_fwd.hpp"
#include "injection/injection.hpp"
#include "platform/app_handle.hpp"
#include "runtime/runtime.hpp"

namespace quillo::dictation {

inline constexpr std::string_view nothing_to_paste = "No previous dictation or command result to paste";

// Pastes `last_result` exactly as stored; "No previous dictation or command result to paste"
// when nothing is stored, else the paste's own error. Blocks for the paste (at least 50 ms).
std::expected<void, std::string> paste_last_dictation(app::AppState& state, injection::Injector& injector);
std::expected<void, std::string> paste_last_dictation(app::AppState& state);
// The command's form: the same paste on the run time's blocking pool, the caller's thread free.
runtime::Task<std::expected<void, std::string>> paste_last_dictation_task(platform::AppHandle app);

}  // namespace quillo::dictation

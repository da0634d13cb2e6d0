#pragma once
// The native side of signing out: every signed-in member of the shared state reset, running
// recordings ended, and the vocabulary snapshot file removed.
#include <expected>
#include <filesystem>
#include <string>

#include "account/vocabulary_files.hpp"
#include "app/app_state_fwd.hpp"

namespace quillo::ipc {

// "quillo/dictionary.txt" in the program's private temporary folder: the vocabulary snapshot.
using account::vocabulary_snapshot_path;

// Resets the members one lock at a time; sends no event and leaves auth.json, the settings, the
// hotkeys, the last insertion and the held recordings alone. Cannot fail.
void clear_auth_state(app::AppState& state, runtime::Runtime& runtime);

}  // namespace quillo::ipc

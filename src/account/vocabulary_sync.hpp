#pragma once
// The commands that keep the in-memory vocabulary in step with the web service ("/vocabulary"):
// each successful answer's list replaces the kept vocabulary and goes back to the page. A failure
// leaves the kept vocabulary as it was and logs nothing.
#include <expected>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"

namespace quillo::app {
struct AppState;
}

namespace quillo::account {

using WordList = std::vector<std::string>;

// GET: "Vocabulary fetch failed: {}", "Vocabulary parse failed: {}"; logs "Vocabulary synced: {} words".
runtime::Task<std::expected<WordList, std::string>> sync_vocabulary(app::AppState& state);
// POST {"words":[...]} as given: "Add vocabulary failed: {}", "Vocabulary parse failed: {}".
runtime::Task<std::expected<WordList, std::string>> add_vocabulary(app::AppState& state, WordList words);
// DELETE with the same body: "Remove vocabulary failed: {}", "Vocabulary parse failed: {}".
runtime::Task<std::expected<WordList, std::string>> remove_vocabulary(app::AppState& state, WordList words);
// Sets the kept vocabulary from the list as given; sends nothing.
void update_vocabulary(app::AppState& state, WordList words);

}  // namespace quillo::account

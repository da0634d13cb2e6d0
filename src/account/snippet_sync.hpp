#pragma once
// The commands that keep the Quick Phrases in step with the web service ("/snippets"). Every
// successful answer carries the whole list: it replaces the kept set (replace_snippets_from_json)
// and goes back to the page in answer order. A failure leaves the kept set as it was and logs
// nothing.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "json/json.hpp"
#include "runtime/runtime.hpp"

namespace quillo::app {
struct AppState;
}

namespace quillo::account {

using SnippetsAnswer = std::expected<json::OrderedJson, std::string>;  // the page's list, or the text

// GET: "Snippets fetch failed: {}", "Snippets parse failed: {}"; logs "Snippets synced: {} snippets".
runtime::Task<SnippetsAnswer> sync_snippets(app::AppState& state);
// POST {"replacementText","triggerPhrase"}: "Add snippet failed: {}", "Snippet parse failed: {}".
runtime::Task<SnippetsAnswer> add_snippet(app::AppState& state, std::string trigger_phrase,
                                          std::string replacement_text);
// PUT {"enabled"?,"id","replacementText"?,"triggerPhrase"?}, absent values left out:
// "Update snippet failed: {}", "Snippet parse failed: {}".
runtime::Task<SnippetsAnswer> update_snippet(app::AppState& state, std::int64_t id,
                                             std::optional<std::string> trigger_phrase,
                                             std::optional<std::string> replacement_text,
                                             std::optional<bool> enabled);
// DELETE {"id"}: "Remove snippet failed: {}", "Snippet parse failed: {}".
runtime::Task<SnippetsAnswer> remove_snippet(app::AppState& state, std::int64_t id);
// All four also fail with "Snippets deserialize failed: {}" when "snippets" is no array.

}  // namespace quillo::account

#pragma once
// The commands that keep the writing styles in step with the web service ("/styles"). Every
// successful answer carries the whole list: it replaces the kept list (unsorted) and goes back to
// the page in answer order. A failure leaves the kept list as it was and logs nothing.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "runtime/runtime.hpp"

namespace quillo::app {
struct AppState;
}

namespace quillo::account {

using StylesAnswer = std::expected<json::OrderedJson, std::string>;  // the page's list, or the text

// What the page gives to save a style; a style is named by its app name.
struct StyleToSave {
  std::string app_name;
  std::string style_prompt;
  std::string icon;
  std::vector<std::string> app_matchers;
  bool enabled = true;
  std::optional<std::string> preset;  // "formal" is sent when absent
};

// GET: "Styles fetch failed: {}", "Styles parse failed: {}"; logs "Writing styles synced: {} styles".
runtime::Task<StylesAnswer> sync_writing_styles(app::AppState& state);
// POST {"appMatchers","appName","enabled","icon","preset","stylePrompt"}: "Save style failed: {}",
// "Style parse failed: {}".
runtime::Task<StylesAnswer> save_writing_style(app::AppState& state, StyleToSave style);
// DELETE {"appName"}: "Delete style failed: {}", "Style parse failed: {}".
runtime::Task<StylesAnswer> delete_writing_style(app::AppState& state, std::string app_name);
// All three also fail with "Styles deserialize failed: {}" when the list cannot be read.

}  // namespace quillo::account

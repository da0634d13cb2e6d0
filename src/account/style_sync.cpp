// Writing-style sync: one request to "/styles" per command; the answer's whole list is kept.
#include "account/style_sync.hpp"

#include "account/user_data.hpp"
#include "app/app_state.hpp"
#include "log/log.hpp"

namespace quillo::account {
namespace {

// The styles' counterpart of the snippet exchange: list_call gets the function that replaces the
// kept styles and the one that writes them out for the page.
runtime::Task<std::expected<KeptList, std::string>> exchange(app::AppState& state, net::ApiRequest request,
                                                             CallTexts texts) {
  return list_call(state, std::move(request), texts, replace_writing_styles_from_json,
                   writing_styles_to_json);
}

}  // namespace

runtime::Task<StylesAnswer> sync_writing_styles(app::AppState& state) {
  auto kept = co_await exchange(state, net::ApiRequest::get("/styles"), {"Styles fetch", "Styles parse"});
  // Logged on success alone, and before page_answer takes `kept` over.
  if (kept) log::info(log::target::lib, "Writing styles synced: {} styles", kept->count);
  co_return page_answer(std::move(kept));
}

// Takes the style by value, so its strings can be moved into the body. Members are added in byte
// order of their names, "appMatchers" before "appName" because M sorts before N.
runtime::Task<StylesAnswer> save_writing_style(app::AppState& state, StyleToSave style) {
  json::OrderedJson body = json::OrderedJson::object();
  body["appMatchers"] = std::move(style.app_matchers);
  body["appName"] = std::move(style.app_name);
  body["enabled"] = style.enabled;
  body["icon"] = std::move(style.icon);
  // A style without a preset is sent as "formal"; a preset that was given goes out as it is.
  body["preset"] = style.preset.value_or("formal");
  body["stylePrompt"] = std::move(style.style_prompt);
  auto kept = co_await exchange(state, net::ApiRequest::post("/styles").with_json(std::move(body)),
                                {"Save style", "Style parse"});
  co_return page_answer(std::move(kept));
}

// The style is named by its app name and no id is sent, so the name must be the one the service
// knows.
runtime::Task<StylesAnswer> delete_writing_style(app::AppState& state, std::string app_name) {
  json::OrderedJson body = json::OrderedJson::object();
  body["appName"] = std::move(app_name);
  auto kept = co_await exchange(state, net::ApiRequest::del("/styles").with_json(std::move(body)),
                                {"Delete style", "Style parse"});
  co_return page_answer(std::move(kept));
}

}  // namespace quillo::account

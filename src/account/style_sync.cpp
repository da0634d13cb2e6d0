// Writing-style sync: one request to "/styles" per command; the answer's whole list is kept.
#include "account/style_sync.hpp"

#include <fmt/core.h>

#include "account/user_data.hpp"
#include "app/app_state.hpp"
#include "log/log.hpp"

namespace quillo::account {
namespace {

struct Outcome {
  StylesAnswer answer;
  std::size_t count = 0;
};

runtime::Task<Outcome> exchange(app::AppState& state, ApiRequest request, CallTexts texts) {
  auto answer = co_await user_data_call(state, std::move(request), texts);
  if (!answer) co_return Outcome{std::unexpected(std::move(answer.error()))};
  auto styles = read_writing_styles(*answer);
  if (!styles)
    co_return Outcome{std::unexpected(fmt::format("Styles deserialize failed: {}", styles.error()))};
  json::OrderedJson page = writing_styles_to_json(*styles);
  const std::size_t count = styles->size();
  state.writing_styles.set(std::move(*styles));
  co_return Outcome{std::move(page), count};
}

}  // namespace

runtime::Task<StylesAnswer> sync_writing_styles(app::AppState& state) {
  auto outcome = co_await exchange(state, ApiRequest::get("/styles"), {"Styles fetch", "Styles parse"});
  if (outcome.answer) log::info(log::target::lib, "Writing styles synced: {} styles", outcome.count);
  co_return std::move(outcome.answer);
}

runtime::Task<StylesAnswer> save_writing_style(app::AppState& state, StyleToSave style) {
  json::OrderedJson body = json::OrderedJson::object();
  body["appMatchers"] = std::move(style.app_matchers);
  body["appName"] = std::move(style.app_name);
  body["enabled"] = style.enabled;
  body["icon"] = std::move(style.icon);
  body["preset"] = style.preset.value_or("formal");
  body["stylePrompt"] = std::move(style.style_prompt);
  auto outcome = co_await exchange(state, ApiRequest::post("/styles").with_json(std::move(body)),
                                   {"Save style", "Style parse"});
  co_return std::move(outcome.answer);
}

runtime::Task<StylesAnswer> delete_writing_style(app::AppState& state, std::string app_name) {
  json::OrderedJson body = json::OrderedJson::object();
  body["appName"] = std::move(app_name);
  auto outcome = co_await exchange(state, ApiRequest::del("/styles").with_json(std::move(body)),
                                   {"Delete style", "Style parse"});
  co_return std::move(outcome.answer);
}

}  // namespace quillo::account

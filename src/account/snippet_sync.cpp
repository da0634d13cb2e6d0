// Snippet sync: one request to "/snippets" per command; the answer's whole list is kept.
#include "account/snippet_sync.hpp"

#include "account/user_data.hpp"
#include "app/app_state.hpp"
#include "log/log.hpp"

namespace quillo::account {
namespace {

// Ties the general list_call to the snippets: one function replaces the kept set from the answer,
// the other writes the kept set out for the page. It returns list_call's task as it is, without a
// coroutine of its own.
runtime::Task<std::expected<KeptList, std::string>> exchange(app::AppState& state, net::ApiRequest request,
                                                             CallTexts texts) {
  return list_call(state, std::move(request), texts, replace_snippets_from_json, snippets_to_json);
}

// The three changing commands share their parse text.
runtime::Task<SnippetsAnswer> change(app::AppState& state, net::ApiRequest request, std::string_view fetch) {
  // `fetch` is a view that is used across a suspension; the commands below pass string literals,
  // which outlive the task.
  auto kept = co_await exchange(state, std::move(request), {fetch, "Snippet parse"});
  co_return page_answer(std::move(kept));
}

}  // namespace

runtime::Task<SnippetsAnswer> sync_snippets(app::AppState& state) {
  auto kept =
      co_await exchange(state, net::ApiRequest::get("/snippets"), {"Snippets fetch", "Snippets parse"});
  // The count must be read before the next line, which moves `kept` away.
  if (kept) log::info(log::target::lib, "Snippets synced: {} snippets", kept->count);
  co_return page_answer(std::move(kept));
}

runtime::Task<SnippetsAnswer> add_snippet(app::AppState& state, std::string trigger_phrase,
                                          std::string replacement_text) {
  // OrderedJson writes members in the order they are added, so the order of these lines is the
  // order on the wire.
  json::OrderedJson body = json::OrderedJson::object();
  body["replacementText"] = std::move(replacement_text);
  body["triggerPhrase"] = std::move(trigger_phrase);
  co_return co_await change(state, net::ApiRequest::post("/snippets").with_json(std::move(body)),
                            "Add snippet");
}

runtime::Task<SnippetsAnswer> update_snippet(app::AppState& state, std::int64_t id,
                                             std::optional<std::string> trigger_phrase,
                                             std::optional<std::string> replacement_text,
                                             std::optional<bool> enabled) {
  // Members in the byte order of their names; a value the page did not give is left out.
  json::OrderedJson body = json::OrderedJson::object();
  // Tests whether a value was given, not whether it is true: for id 7, enabled=false alone sends
  // `{"enabled":false,"id":7}`, which switches the snippet off and leaves its texts out.
  if (enabled) body["enabled"] = *enabled;
  body["id"] = id;
  if (replacement_text) body["replacementText"] = std::move(*replacement_text);
  if (trigger_phrase) body["triggerPhrase"] = std::move(*trigger_phrase);
  co_return co_await change(state, net::ApiRequest::put("/snippets").with_json(std::move(body)),
                            "Update snippet");
}

// The id travels in the body of the DELETE, not in the path, and the answer's list replaces the
// kept set as with the other changes.
runtime::Task<SnippetsAnswer> remove_snippet(app::AppState& state, std::int64_t id) {
  json::OrderedJson body = json::OrderedJson::object();
  body["id"] = id;
  co_return co_await change(state, net::ApiRequest::del("/snippets").with_json(std::move(body)),
                            "Remove snippet");
}

}  // namespace quillo::account

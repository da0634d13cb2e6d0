#pragma once
// The synchronised user data on the wire: reading the web service's answers into the kept
// records, the forms the page receives, and the one exchange every sync command makes.
//
// Answers are parsed with repeated member names kept (parse_strict_keeping_repeats), so each
// reader decides what a repeat means: the vocabulary and snippet readers take a member's last
// occurrence, as for a free JSON value; the writing-style reader refuses a repeated member of
// its table.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "account/user_types.hpp"
#include "json/json.hpp"
#include "net/api.hpp"
#include "runtime/runtime.hpp"

namespace quillo::app {
struct AppState;
}

namespace quillo::account {

// The bound of every user-data call but the profile's.
inline constexpr std::chrono::seconds user_data_call_timeout{30};

// ---- vocabulary

// The string elements of the answer's "words" array, in order; any other shape of answer (no
// object, no "words", a "words" that is no array) gives an empty list.
std::vector<std::string> read_vocabulary_words(const json::OrderedJson& answer);

// ---- snippets

// One snippet from one element of "snippets": "id" (an integer in the signed 64-bit range, else
// 0), "triggerPhrase" and "replacementText" (strings, else empty), "enabled" (boolean, else
// true); an element that is no object is all defaults.
Snippet read_snippet(const json::OrderedJson& item);
// The snippets of an answer in answer order: an answer without "snippets" (or no object) is an
// empty list; a "snippets" that is no array fails with the reader's message.
std::expected<std::vector<Snippet>, std::string> read_snippets(const json::OrderedJson& answer);
// Reads the answer and, on success, replaces the kept set (ordered by build_snippet_set) under
// its lock. The list in answer order, or "Snippets deserialize failed: {}".
std::expected<std::vector<Snippet>, std::string> replace_snippets_from_json(app::AppState& state,
                                                                            const json::OrderedJson& answer);
// The page's form: objects with "id", "trigger", "normalized", "replacement", "word_count",
// "enabled", in this order.
json::OrderedJson snippets_to_json(const std::vector<Snippet>& snippets);

// ---- writing styles

// One style, read strictly: an object whose members "id" (a whole number in the signed 64-bit
// range), "appName", "stylePrompt", "appMatchers" (strings only), "icon", "enabled" are present
// once with their types, and "preset" (a string) at most once; no null anywhere.
std::expected<WritingStyle, std::string> read_writing_style(const json::OrderedJson& item);
// The styles of an answer in answer order: no "styles" (or no object) is an empty list; a
// "styles" that is no array, or any unreadable element, fails the whole answer.
std::expected<std::vector<WritingStyle>, std::string> read_writing_styles(const json::OrderedJson& answer);
// Reads the answer and, on success, replaces the kept styles. The list in answer order, or
// "Styles deserialize failed: {}".
std::expected<std::vector<WritingStyle>, std::string> replace_writing_styles_from_json(
    app::AppState& state, const json::OrderedJson& answer);
// The page's form: "id", "appName", "stylePrompt", "appMatchers", "icon", "enabled", "preset".
json::OrderedJson writing_styles_to_json(const std::vector<WritingStyle>& styles);

// ---- the exchange

// The web service as the signed-in user's calls see it: the state's base URL and access token.
net::Api user_api(app::AppState& state);

// The failure texts of one command: "{what} failed: {}" for the call, "{parse} failed: {}" for
// the body ("Vocabulary fetch", "Vocabulary parse").
struct CallTexts {
  std::string_view fetch;
  std::string_view parse;
};

// Sends one bearer call under the client check, bounded at 30 s, and parses the whole body with
// repeats kept. Failures: "Not authenticated", "HTTP client build failed: {}", "{fetch} failed:
// {}" before or at the answer's head (status 400-599 included), "{parse} failed: {}" while the
// body is read or when it is no JSON; each with the HTTP client's description.
runtime::Task<std::expected<json::OrderedJson, std::string>> user_data_call(app::AppState& state,
                                                                            net::ApiRequest request,
                                                                            CallTexts texts);

// What a list command keeps of an answer that carries its whole list: the page's form of the list
// and how many items it holds.
struct KeptList {
  json::OrderedJson page;
  std::size_t count = 0;
};
// The page's form of a kept list, or the failure text: what a list command answers the page.
inline std::expected<json::OrderedJson, std::string> page_answer(std::expected<KeptList, std::string> kept) {
  if (!kept) return std::unexpected(std::move(kept.error()));
  return std::move(kept->page);
}

// One user_data_call whose answer carries the whole list: `replace` reads the answer and keeps the
// list in the state, `page` gives the page's form. The kept list, or the first failure's text.
template <class T>
runtime::Task<std::expected<KeptList, std::string>> list_call(
    app::AppState& state, net::ApiRequest request, CallTexts texts,
    std::expected<std::vector<T>, std::string> (*replace)(app::AppState&, const json::OrderedJson&),
    json::OrderedJson (*page)(const std::vector<T>&)) {
  auto answer = co_await user_data_call(state, std::move(request), texts);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto list = replace(state, *answer);
  if (!list) co_return std::unexpected(std::move(list.error()));
  co_return KeptList{page(*list), list->size()};
}

}  // namespace quillo::account

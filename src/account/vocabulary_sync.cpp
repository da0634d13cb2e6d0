// Vocabulary sync: one request to "/vocabulary" per command; the answer's list is kept.
#include "account/vocabulary_sync.hpp"

#include "account/user_data.hpp"
#include "app/app_state.hpp"
#include "formatting/formatting.hpp"
#include "log/log.hpp"

namespace quillo::account {
namespace {

// Shared by the three commands, which differ only in the request and in `fetch`, the start of the
// text when the call itself fails; a body that can't be parsed gives the same text for each.
runtime::Task<std::expected<WordList, std::string>> exchange(app::AppState& state, net::ApiRequest request,
                                                             std::string_view fetch) {
  auto answer = co_await user_data_call(state, std::move(request), {fetch, "Vocabulary parse"});
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // An answer that parses but has no "words" array reads as an empty list, and that list is then
  // kept and returned as a success.
  WordList words = read_vocabulary_words(*answer);
  // Passed as a copy, because the same list is returned below.
  update_vocabulary(state, words);
  co_return words;
}

json::OrderedJson words_body(WordList words) {
  json::OrderedJson body = json::OrderedJson::object();
  body["words"] = std::move(words);
  return body;
}

}  // namespace

runtime::Task<std::expected<WordList, std::string>> sync_vocabulary(app::AppState& state) {
  auto words = co_await exchange(state, net::ApiRequest::get("/vocabulary"), "Vocabulary fetch");
  if (words) log::info(log::target::lib, "Vocabulary synced: {} words", words->size());
  co_return words;
}

// What is kept is the answer's list, not `words`: sending 1 word and receiving 51 keeps 51.
runtime::Task<std::expected<WordList, std::string>> add_vocabulary(app::AppState& state, WordList words) {
  co_return co_await exchange(
      state, net::ApiRequest::post("/vocabulary").with_json(words_body(std::move(words))), "Add vocabulary");
}

runtime::Task<std::expected<WordList, std::string>> remove_vocabulary(app::AppState& state, WordList words) {
  co_return co_await exchange(state,
                              net::ApiRequest::del("/vocabulary").with_json(words_body(std::move(words))),
                              "Remove vocabulary");
}

// The terms are set under the vocabulary's lock, so `read_vocabulary` never runs on a half-changed
// list.
void update_vocabulary(app::AppState& state, WordList words) {
  state.account.set_vocabulary_terms(std::move(words));
}

}  // namespace quillo::account

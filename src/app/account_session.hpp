#pragma once
// The account share of the shared state, with one owner: the access token, the speech-token cache
// (a pre-fetched token, when it was fetched, and the generation that keeps a stale pre-fetch out),
// the synchronised user data (vocabulary, snippets, writing styles), the text of the last
// vocabulary snapshot, and the deep link held back until sign-in is ready.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "account/user_types.hpp"
#include "app/guarded.hpp"
#include "formatting/formatting.hpp"
#include "runtime/runtime.hpp"
#include "stt/token_types.hpp"

namespace quillo::app {

// What a change of the access token does to the speech-token cache: a change of account (sign-in,
// set_jwt, sign-out) drops it, so that no pre-fetch begun before the change can cache a token of
// the previous account; a renewal or the expiry of the same account's token keeps it.
enum class SpeechTokenCache { drop, keep };

class AccountSession {
 public:
  using CachedSttToken = std::pair<stt::TokenResponse, runtime::TimePoint>;

  explicit AccountSession(formatting::Vocabulary vocabulary);
  AccountSession(const AccountSession&) = delete;
  AccountSession& operator=(const AccountSession&) = delete;

  // ---- access token
  std::optional<std::string> jwt() const;
  bool signed_in() const;
  // The one writer of the access token.
  void replace_jwt(std::optional<std::string> token, SpeechTokenCache cache);

  // ---- speech-token cache
  std::optional<CachedSttToken> cached_stt_token() const;
  // Bumped by every operation that empties the cache because what a token was requested with
  // changed (account, language, provider or model). A pre-fetch reads it before its inputs.
  std::uint64_t stt_token_generation() const;
  // Caches `token` unless the generation moved on since the pre-fetch read `generation`;
  // answers whether it was cached.
  bool store_stt_token(std::uint64_t generation, stt::TokenResponse token, runtime::TimePoint fetched_at);
  // Empties the cache and makes a pre-fetch in flight drop its answer.
  void drop_stt_token();
  // Empties the cache and hands back what it held.
  std::optional<CachedSttToken> take_stt_token();

  // ---- synchronised user data
  formatting::Vocabulary vocabulary() const;
  // Runs `read` on the vocabulary under its lock (for a pass over it without a copy).
  template <class F>
  decltype(auto) read_vocabulary(F&& read) const {
    return vocabulary_.with(std::forward<F>(read));
  }
  void set_vocabulary_terms(std::vector<std::string> terms);

  formatting::SnippetSet snippets() const;  // the list with its largest trigger word count
  template <class F>
  decltype(auto) read_snippets(F&& read) const {
    return snippets_.with(std::forward<F>(read));
  }
  void set_snippets(formatting::SnippetSet snippets);

  std::vector<account::WritingStyle> writing_styles() const;
  template <class F>
  decltype(auto) read_writing_styles(F&& read) const {
    return writing_styles_.with(std::forward<F>(read));
  }
  void set_writing_styles(std::vector<account::WritingStyle> styles);

  // Runs `write` with the text this run last wrote to the vocabulary snapshot file (none before
  // the first write), under its lock, so that two snapshot writes never cross; `write` records
  // the text it wrote.
  template <class F>
  decltype(auto) write_vocab_snapshot(F&& write) {
    return vocab_snapshot_text_.with(std::forward<F>(write));
  }

  // ---- deep links before sign-in is ready
  bool auth_ready() const;
  // Keeps `url` for the replay unless sign-in is ready; answers whether it was kept.
  bool hold_deep_link(std::string url);
  // Marks sign-in ready: no link is held from then on.
  void mark_auth_ready();
  // Takes out the link held until sign-in was ready, if any.
  std::optional<std::string> take_deep_link();
  bool holds_deep_link() const;

  // What a sign-out leaves: no access token (the speech-token cache dropped), and empty
  // vocabulary, snippets and writing styles.
  void sign_out();

 private:
  Guarded<std::optional<std::string>> jwt_;
  Guarded<std::optional<CachedSttToken>> stt_token_;
  std::atomic<std::uint64_t> stt_token_generation_{0};
  Guarded<formatting::Vocabulary> vocabulary_;
  Guarded<formatting::SnippetSet> snippets_;
  Guarded<std::vector<account::WritingStyle>> writing_styles_;
  Guarded<std::optional<std::string>> vocab_snapshot_text_;
  std::atomic<bool> auth_ready_{false};
  Guarded<std::optional<std::string>> pending_deep_link_;
};

}  // namespace quillo::app

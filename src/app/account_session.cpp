#include "app/account_session.hpp"

namespace quillo::app {

AccountSession::AccountSession(formatting::Vocabulary vocabulary) : vocabulary_(std::move(vocabulary)) {}

std::optional<std::string> AccountSession::jwt() const { return jwt_.get(); }

bool AccountSession::signed_in() const {
  return jwt_.with([](const std::optional<std::string>& token) { return token.has_value(); });
}

void AccountSession::replace_jwt(std::optional<std::string> token, SpeechTokenCache cache) {
  if (cache == SpeechTokenCache::keep) {
    jwt_.set(std::move(token));
    return;
  }
  drop_stt_token();
  jwt_.set(std::move(token));
  // A pre-fetch reads the generation before the token: one that read it between the two steps
  // above still holds the old token, and this second bump keeps its answer out of the cache.
  stt_token_generation_.fetch_add(1);
}

std::optional<AccountSession::CachedSttToken> AccountSession::cached_stt_token() const {
  return stt_token_.get();
}

std::uint64_t AccountSession::stt_token_generation() const { return stt_token_generation_.load(); }

bool AccountSession::store_stt_token(std::uint64_t generation, stt::TokenResponse token,
                                     runtime::TimePoint fetched_at) {
  // Checked under the cache's lock: a drop bumps the generation before it empties the cache, so
  // it either comes first (and the answer is refused) or empties what was stored.
  return stt_token_.with([&](std::optional<CachedSttToken>& cached) {
    if (stt_token_generation_.load() != generation) return false;
    cached.emplace(std::move(token), fetched_at);
    return true;
  });
}

void AccountSession::drop_stt_token() {
  stt_token_generation_.fetch_add(1);
  stt_token_.set(std::nullopt);
}

std::optional<AccountSession::CachedSttToken> AccountSession::take_stt_token() { return stt_token_.take(); }

formatting::Vocabulary AccountSession::vocabulary() const { return vocabulary_.get(); }

void AccountSession::set_vocabulary_terms(std::vector<std::string> terms) {
  vocabulary_.with([&](formatting::Vocabulary& v) { formatting::set_vocabulary_terms(v, std::move(terms)); });
}

formatting::SnippetSet AccountSession::snippets() const { return snippets_.get(); }

void AccountSession::set_snippets(formatting::SnippetSet snippets) { snippets_.set(std::move(snippets)); }

std::vector<account::WritingStyle> AccountSession::writing_styles() const { return writing_styles_.get(); }

void AccountSession::set_writing_styles(std::vector<account::WritingStyle> styles) {
  writing_styles_.set(std::move(styles));
}

bool AccountSession::auth_ready() const { return auth_ready_.load(); }

bool AccountSession::hold_deep_link(std::string url) {
  // Tested again under the lock that mark_auth_ready sets the flag under, so a link is either
  // held back before the replay takes it out, or goes on at once.
  if (auth_ready_.load()) return false;
  return pending_deep_link_.with([&](std::optional<std::string>& pending) {
    if (auth_ready_.load()) return false;
    pending = std::move(url);
    return true;
  });
}

void AccountSession::mark_auth_ready() {
  pending_deep_link_.with([&](std::optional<std::string>&) { auth_ready_.store(true); });
}

std::optional<std::string> AccountSession::take_deep_link() { return pending_deep_link_.take(); }

bool AccountSession::holds_deep_link() const {
  return pending_deep_link_.with(
      [](const std::optional<std::string>& pending) { return pending.has_value(); });
}

void AccountSession::sign_out() {
  replace_jwt(std::nullopt, SpeechTokenCache::drop);
  set_vocabulary_terms({});
  snippets_.with([](formatting::SnippetSet& set) { formatting::build_snippet_set(set, {}); });
  writing_styles_.set({});
}

}  // namespace quillo::app

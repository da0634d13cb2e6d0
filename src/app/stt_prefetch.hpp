#pragma once
// The speech token pre-fetch: a token requested ahead of a dictation and kept in the account session
// (app/account_session.hpp), so that the next dictation can start streaming without waiting on the web
// service.
#include <memory>
#include <optional>
#include <string>

#include "runtime/runtime.hpp"
#include "stt/token_types.hpp"

namespace quillo::app {

struct AppState;

// A cached token is fresh while its age in whole seconds is 29 or less.
bool is_stt_token_fresh(runtime::TimePoint fetched_at, runtime::TimePoint now);

// Requests a token (mode "dictation", the language and overrides held in the state) unless a
// fresh one is cached or nobody is signed in, and caches the answer. Fire and forget: spawn it
// with the reason text that its log lines carry ("login", "auth-ready", ...).
runtime::Task<void> prefetch_stt_token(std::shared_ptr<AppState> state, std::string reason);

// The dictation's take: empties the cache and gives the token if it was fresh.
std::optional<stt::TokenResponse> take_prefetched_stt_token(AppState& state);

}  // namespace quillo::app

#pragma once
// Test set-up of the speech-token cache through its owner, as a pre-fetch fills it: stored under
// the generation as it is now.
#include <utility>

#include "app/account_session.hpp"

namespace quillo::test {

inline void cache_stt_token(app::AccountSession& account, stt::TokenResponse token,
                            runtime::TimePoint fetched_at) {
  account.store_stt_token(account.stt_token_generation(), std::move(token), fetched_at);
}

}  // namespace quillo::test

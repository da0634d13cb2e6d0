#pragma once
// The signed-in user's account data for the main page: the profile ("/me"), the usage statistics
// ("/usage/stats") and the referrals ("/referrals"). Each answer goes back to the page as it
// came; only a 2xx answer counts, and any other status is the failure text ("401 Unauthorized")
// with the body unread. A profile with a string "id" and "email" makes that user the one that
// later crash reports carry (one user for the whole program).
#include <chrono>
#include <expected>
#include <string>

#include "json/json.hpp"
#include "runtime/runtime.hpp"

namespace quillo::app {
struct AppState;
}

namespace quillo::account {

// The profile's bound, over the whole exchange (body included).
inline constexpr std::chrono::seconds profile_timeout{5};

using AccountAnswer = std::expected<json::OrderedJson, std::string>;

// "Not authenticated", "HTTP client build failed: {}", "Profile fetch failed: {}", "Profile parse failed:
// {}".
runtime::Task<AccountAnswer> fetch_user_profile(app::AppState& state);
// "Not authenticated", "Stats fetch failed: {}", "Stats parse failed: {}" (bounded at 30 s).
runtime::Task<AccountAnswer> fetch_user_stats(app::AppState& state);
// "Not authenticated", "Referral fetch failed: {}", "Referral parse failed: {}" (bounded at 30 s).
runtime::Task<AccountAnswer> fetch_referral_data(app::AppState& state);

}  // namespace quillo::account

// Profile, usage statistics and referrals: three GETs whose answers the page receives as they came.
#include "account/profile.hpp"

#include <fmt/core.h>

#include "account/user_data.hpp"
#include "app/app_state.hpp"
#include "app/crash_report.hpp"

namespace quillo::account {
namespace {

// Shared path of the three GETs: sends with the bearer token and turns each outcome into the JSON
// or one line of text. `what` heads the failure text, so "Stats" gives "Stats fetch failed: ...".
runtime::Task<AccountAnswer> fetch(app::AppState& state, std::string_view path, std::chrono::seconds bound,
                                   std::string_view what) {
  auto response = co_await user_api(state).send(
      net::ApiRequest::get(std::string(path)).with_auth(net::Auth::bearer).with_timeout(bound));
  if (!response) {
    const net::ApiError& error = response.error();
    // These two kinds get the prefixed text; the remaining kinds go out bare, so the page sees
    // "Not authenticated" without "Profile fetch failed: " before it.
    if (error.kind == net::ApiErrorKind::http || error.kind == net::ApiErrorKind::status)
      co_return std::unexpected(fmt::format("{} fetch failed: {}", what, error.to_string()));
    co_return std::unexpected(error.to_string());  // not signed in, or no client
  }
  // The ordered reader keeps the members in the order the service sent them.
  auto value = response->json_ordered();
  if (!value) co_return std::unexpected(fmt::format("{} parse failed: {}", what, value.error().to_string()));
  co_return std::move(*value);
}

}  // namespace

runtime::Task<AccountAnswer> fetch_user_profile(app::AppState& state) {
  auto profile = co_await fetch(state, "/me", profile_timeout, "Profile");
  // Reading the user is a side step: a profile without both strings is still returned unchanged,
  // and the crash reporter keeps the user it had.
  if (profile && profile->is_object()) {
    const auto id = profile->find("id");
    const auto email = profile->find("email");
    if (id != profile->end() && id->is_string() && email != profile->end() && email->is_string()) {
      // The program may run without a reporter, so the pointer is tested before is_active().
      if (const auto reporter = app::program_crash_reporter(); reporter && reporter->is_active())
        reporter->set_user(id->get<std::string>(), email->get<std::string>());
    }
  }
  co_return profile;
}

runtime::Task<AccountAnswer> fetch_user_stats(app::AppState& state) {
  co_return co_await fetch(state, "/usage/stats", user_data_call_timeout, "Stats");
}

runtime::Task<AccountAnswer> fetch_referral_data(app::AppState& state) {
  co_return co_await fetch(state, "/referrals", user_data_call_timeout, "Referral");
}

}  // namespace quillo::account

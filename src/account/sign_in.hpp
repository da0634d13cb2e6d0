#pragma once
// The browser sign-in and the program's deep links: the sign-in start and its result poll, the
// router of "quillovoice://" links, the code exchange that turns a callback's one-time code into
// the two tokens, and the page's sign-in readiness, before which callbacks are held back.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/url_scheme.hpp"
#include "platform/app_handle.hpp"
#include "runtime/runtime.hpp"

namespace quillo::account {

using app::auth_callback_prefix;

// What the code exchange reads from a callback link.
struct AuthCallback {
  std::string code;   // may be empty ("?code" or "?code=")
  std::string state;  // empty when the link carries none
  bool operator==(const AuthCallback&) const = default;
};

// Reads `url` as an absolute URL and takes the decoded values of its first "code" and "state"
// query parameters ("+" read as a space, as browsers write forms). The scheme and path are the
// router's concern and are not checked. The error is the line the exchange logs: "Failed to
// parse deep link URL: {}" with the parser's message, or "Deep link missing 'code' parameter".
std::expected<AuthCallback, std::string> parse_auth_callback(std::string_view url);

// The bound of the sign-in start, of each result poll request and of the code exchange.
inline constexpr std::chrono::seconds sign_in_call_timeout{30};
inline constexpr int oauth_poll_attempts = 120;
inline constexpr std::chrono::seconds oauth_poll_interval{1};

// Asks the web service for a sign-in address, records the attempt as pending, opens the address
// in the user's browser and starts the result poll. `referral_code` is sent when given.
runtime::Task<std::expected<void, std::string>> start_google_oauth(platform::AppHandle app,
                                                                   std::optional<std::string> referral_code);

// Asks for the sign-in result once a second (at most 120 times) and hands a code to the exchange.
runtime::Task<void> poll_oauth_result(platform::AppHandle app, std::string api_url, std::string state);

// The router: auth callbacks go to the exchange; other links are logged without their query.
runtime::Task<void> handle_deep_link(platform::AppHandle app, std::string url);

// Trades the callback's code for the tokens and signs the native side in (auth-complete), or
// holds the link back until the page is ready.
runtime::Task<void> exchange_auth_code(platform::AppHandle app, std::string url);

// The page's own sign-in check is done: shows the main window, replays a held-back link and,
// when the page is signed in, pre-fetches a speech token.
runtime::Task<void> mark_auth_ready(platform::AppHandle app, bool authenticated);

}  // namespace quillo::account

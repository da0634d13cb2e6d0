#pragma once
// The two tokens of the signed-in state: the access token in memory (held by the account
// session, app/account_session.hpp) and the refresh token in "auth.json" in the app data folder,
// kept there only in protected form (account/token_file.hpp). Also the e-mail sign-in relay, which
// hands the page the tokens that it then stores through these functions.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "platform/app_handle.hpp"
#include "runtime/runtime.hpp"

namespace quillo::app {
struct AppState;
}

namespace quillo::account {

// <app data>/auth.json, the folder made on the way: "Cannot find app data directory",
// "Failed to create app data dir: {}".
std::expected<std::filesystem::path, std::string> auth_json_path();

// Signs the native side in with the page's access token: resets the hotkey-pressed flags, drops
// the cached speech token, stores the token and starts a speech-token pre-fetch ("login") on the
// shell's run time without waiting for it.
void set_jwt(const platform::AppHandle& app, std::string token);

// Writes auth.json (protected); "Failed to store token: {}" on failure.
std::expected<void, std::string> store_refresh_token(std::string_view token);

// The stored refresh token, nullopt when there is none. A clear file of an earlier version is
// read and rewritten protected at once.
std::expected<std::optional<std::string>, std::string> load_refresh_token();

// Deletes auth.json and signs the native side out (access token and cached speech token).
std::expected<void, std::string> clear_refresh_token(app::AppState& state);

// Trades the refresh token for a new access token at /auth/refresh (10 s bound): the token, or
// nullopt when the service no longer accepts the refresh token (401) or answers without one.
runtime::Task<std::expected<std::optional<std::string>, std::string>> refresh_access_token(
    app::AppState& state, std::string refresh_token);

// A failed refresh in two words: the page's text, which quotes a refused answer's body (as the web
// client hands it on, scrubbed of the refresh token), and the one a log line holds (the status and
// the service's own message, never the body).
struct RefreshFailure {
  std::string message;
  std::string logged;
};
// refresh_access_token, for callers that log the failure.
runtime::Task<std::expected<std::optional<std::string>, RefreshFailure>> refresh_access_token_with_failure(
    app::AppState& state, std::string refresh_token);

// How long the e-mail sign-in relay waits for the web service.
inline constexpr std::chrono::seconds auth_request_timeout{30};

// Relays the page's sign-in or registration form to "/auth/login" or "/auth/register" and
// answers the service's JSON as it came, or the error text the page shows.
runtime::Task<std::expected<json::OrderedJson, std::string>> auth_request(std::string api_url,
                                                                          std::string endpoint,
                                                                          json::OrderedJson body);

}  // namespace quillo::account

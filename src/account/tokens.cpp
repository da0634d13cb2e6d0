/*
 * Moves the sign-in tokens between the page, the web service, the protected file and the account
 * session. The refresh token is wrapped in a one-member JSON object and encrypted on its way to
 * disk, and loading undoes both steps. The access token goes only into the session, through
 * replace_jwt, whose second argument decides the fate of the cached speech token: a new sign-in
 * and a sign-out drop it, a refresh keeps it. The network functions are coroutines whose client
 * has no access-token source, and they turn each failure into text for the caller.
 */
#include "account/tokens.hpp"

#include <system_error>

#include <fmt/core.h>

#include "account/responses.hpp"
#include "account/token_file.hpp"
#include "app/app_state.hpp"
#include "app/stt_prefetch.hpp"
#include "json/read_options.hpp"
#include "log/log.hpp"
#include "net/api.hpp"
#include "platform/paths.hpp"
#include "platform/shell.hpp"

namespace quillo::account {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds refresh_timeout{10};
// The file holds one token of a few kilobytes at most: a far larger one is not read into memory.
constexpr std::uintmax_t max_token_file_bytes = 64 * 1024;

// The compact JSON text of the file's one member.
std::string token_json(std::string_view token) {
  json::OrderedJson object = json::OrderedJson::object();
  object["refreshToken"] = std::string(token);
  return json::dump_compact(object);
}

// Encryption comes first, so when no key can be had nothing is written and an existing file stays
// as it was.
std::expected<void, std::string> write_protected(const fs::path& path, std::string_view token) {
  auto bytes = protect(token_json(token));
  if (!bytes) return std::unexpected(bytes.error());
  return platform::write_file_atomic(path, *bytes);
}

}  // namespace

std::expected<fs::path, std::string> auth_json_path() {
  auto dir = platform::app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / "auth.json";
}

// Only the token's length is logged. The new token is in the session before the pre-fetch is
// spawned, because the task may run at any moment after that and must not find the old one.
void set_jwt(const platform::AppHandle& app, std::string token) {
  log::info(log::target::lib, "set_jwt called (token len={})", token.size());
  app::AppState& state = app->state<app::AppState>();
  state.hotkeys.release_all();
  state.account.replace_jwt(std::move(token), app::SpeechTokenCache::drop);
  // The state lives as long as the shell that manages it; the pointer keeps the shell.
  std::shared_ptr<app::AppState> shared(app, &state);
  app->runtime().spawn(app::prefetch_stt_token(std::move(shared), "login"));
}

std::expected<void, std::string> store_refresh_token(std::string_view token) {
  auto path = auth_json_path();
  if (!path) return std::unexpected(path.error());
  if (auto written = write_protected(*path, token); !written) {
    return std::unexpected(fmt::format("Failed to store token: {}", written.error()));
  }
  return {};
}

// Has three outcomes: an error when the file cannot be read, decrypted or parsed, nullopt when
// there is no file or no usable member, and otherwise the token.
std::expected<std::optional<std::string>, std::string> load_refresh_token() {
  auto path = auth_json_path();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  if (!fs::exists(*path, ec)) {
    log::info(log::target::lib, "load_refresh_token: no token file at {}", path->string());
    return std::nullopt;
  }
  auto bytes = platform::read_file(*path, max_token_file_bytes);
  if (!bytes) return std::unexpected(fmt::format("Failed to read token: {}", bytes.error()));

  // The file holds the token: what is wrong with it is told without quoting any of it.
  bool written_in_clear = true;
  // Clear JSON is tried first. A protected file always fails this parse, since its first byte
  // cannot begin a JSON text, and only then is the prefix looked at. A damaged clear file
  // therefore reports the JSON error, not a decryption one.
  auto value = json::parse_strict(*bytes, json::secret_file_options);
  if (!value) {
    if (!is_protected(*bytes))
      return std::unexpected(fmt::format("Failed to parse token file: {}", value.error()));
    auto plain = unprotect(*bytes);
    if (!plain) return std::unexpected(fmt::format("Failed to parse token file: {}", plain.error()));
    value = json::parse_strict(*plain, json::secret_file_options);
    if (!value) return std::unexpected(fmt::format("Failed to parse token file: {}", value.error()));
    // Marks the file as already protected, so that an ordinary load does not write it again.
    written_in_clear = false;
  }

  std::optional<std::string> token;
  // Valid JSON of another shape, such as an array or a refreshToken that is a number, counts as no
  // token rather than as an error.
  if (value->is_object()) {
    auto member = value->find("refreshToken");
    if (member != value->end() && member->is_string()) token = member->get<std::string>();
  }
  // A token left in clear by an earlier version is protected now rather than at the next store.
  if (written_in_clear && token) {
    // A failed rewrite is only logged: the token was read and is still returned, and the next load
    // tries again.
    if (auto rewritten = write_protected(*path, *token); !rewritten) {
      log::warn(log::target::lib, "load_refresh_token: could not protect the token file: {}",
                rewritten.error());
    }
  }
  log::info(log::target::lib, "load_refresh_token: found={}", token.has_value());
  return token;
}

// The file goes first. If it cannot be removed, the function returns before touching the session,
// so the access token stays in place; a file that is already absent counts as success.
std::expected<void, std::string> clear_refresh_token(app::AppState& state) {
  auto path = auth_json_path();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone is still found, and
  // remove deletes the link rather than what it points to.
  if (fs::exists(fs::symlink_status(*path, ec))) {
    fs::remove(*path, ec);
    if (ec) return std::unexpected(fmt::format("Failed to clear token: {}", ec.message()));
  }
  state.account.replace_jwt(std::nullopt, app::SpeechTokenCache::drop);
  return {};
}

// Keeps only the page's text of a failure and drops the one meant for the log.
runtime::Task<std::expected<std::optional<std::string>, std::string>> refresh_access_token(
    app::AppState& state, std::string refresh_token) {
  auto refreshed = co_await refresh_access_token_with_failure(state, std::move(refresh_token));
  if (!refreshed) co_return std::unexpected(std::move(refreshed.error().message));
  co_return std::move(*refreshed);
}

runtime::Task<std::expected<std::optional<std::string>, RefreshFailure>> refresh_access_token_with_failure(
    app::AppState& state, std::string refresh_token) {
  // Every failure but a refused status says nothing of the answer: both texts are the same.
  const auto failure = [](std::string text) { return std::unexpected(RefreshFailure{text, text}); };
  json::OrderedJson body = json::OrderedJson::object();
  body["refreshToken"] = refresh_token;
  net::Api api(state.api_url, nullptr);
  auto answer = co_await api.send(net::ApiRequest::post("/auth/refresh")
                                      .with_auth(net::Auth::platform)
                                      .with_json(std::move(body))
                                      .with_timeout(refresh_timeout));
  if (!answer) {
    const net::ApiError& error = answer.error();
    switch (error.kind) {
      case net::ApiErrorKind::status:
        // A 401 is an answer, not a failure: nullopt lets the caller tell a refused token from a
        // service in trouble, where a 500, for example, ends in the error below.
        if (error.status == 401) {
          log::info(log::target::lib, "refresh_access_token: 401, token revoked/expired");
          co_return std::nullopt;
        }
        co_return std::unexpected(RefreshFailure{
            fmt::format("Refresh failed ({}): {}", net::status_text(error.status.value_or(0)),
                        error.body_excerpt()),
            fmt::format("Refresh failed ({})", net::loggable_refusal(error.status.value_or(0), error.body))});
      case net::ApiErrorKind::client_build:
        co_return failure(error.to_string());
      case net::ApiErrorKind::http:
      case net::ApiErrorKind::not_authenticated:
        co_return failure(fmt::format("Refresh request failed: {}", error.to_string()));
    }
  }
  auto text = answer->text();
  if (!text) co_return failure(refresh_parse_failed(text.error().to_string()));
  auto parsed = read_refresh_response(*text);
  if (!parsed) co_return failure(refresh_parse_failed(parsed.error()));
  // An answer without an access token leaves the session as it was.
  if (!parsed->access_token) co_return std::nullopt;
  log::info(log::target::lib, "refresh_access_token: success, setting JWT (len={})",
            parsed->access_token->size());
  // The session gets a copy because the caller is handed the original in the next statement.
  state.account.replace_jwt(*parsed->access_token, app::SpeechTokenCache::keep);
  co_return std::move(parsed->access_token);
}

// The parameters are taken by value because the coroutine outlives the call expression; references
// could dangle once it suspends.
runtime::Task<std::expected<json::OrderedJson, std::string>> auth_request(std::string api_url,
                                                                          std::string endpoint,
                                                                          json::OrderedJson body) {
  constexpr std::string_view failed = "Authentication failed";
  // An exact match, so the page cannot use this relay to post to other paths of the service:
  // "/auth/login/" is refused before any request is made.
  if (endpoint != "/auth/login" && endpoint != "/auth/register") {
    co_return std::unexpected(std::string("Invalid endpoint"));
  }
  net::Api api(std::move(api_url), nullptr);
  auto answer = co_await api.send(net::ApiRequest::post(endpoint)
                                      .with_auth(net::Auth::platform)
                                      .with_rule(net::StatusRule::below_400)
                                      .with_json(std::move(body))
                                      .with_timeout(auth_request_timeout));
  if (!answer) {
    const net::ApiError& error = answer.error();
    if (error.kind != net::ApiErrorKind::status) {
      // A timeout differs from other connection failures only in the log; the page sees the same
      // text for both.
      if (error.http && error.http->timed_out) {
        log::warn(log::target::lib, "auth_request: no answer from {} within {} s", endpoint,
                  auth_request_timeout.count());
      }
      co_return std::unexpected(std::string("Connection failed. Check your internet connection."));
    }
    // 400 and above: the answer's "error", else its "message", decides when it is a string.
    if (!error.body) co_return std::unexpected(std::string(failed));
    auto value = json::parse_strict_ordered(*error.body);
    if (!value || !value->is_object()) co_return std::unexpected(std::string(failed));
    // The fallback depends on presence, not type. {"message":"Wrong password"} gives that text,
    // but an "error" that is an object hides the message beside it and gives "Authentication
    // failed".
    auto deciding = value->find("error");
    if (deciding == value->end()) deciding = value->find("message");
    if (deciding == value->end() || !deciding->is_string()) co_return std::unexpected(std::string(failed));
    co_return std::unexpected(deciding->get<std::string>());
  }
  auto text = answer->text();
  if (!text) co_return std::unexpected(std::string(failed));
  // A successful answer must be JSON but may have any shape: the members are not checked here, and
  // the page gets the value as parsed.
  auto value = json::parse_strict_ordered(*text);
  if (!value) co_return std::unexpected(std::string(failed));
  co_return std::move(*value);
}

}  // namespace quillo::account

/*
 * Signs the user in through the web browser and turns the one-time code that comes back into
 * tokens. The start asks the service for an address, records the attempt as pending, opens the
 * address and spawns a poll. The code then arrives either as a deep link or through that poll, and
 * both routes end in the same exchange. There the pending record decides whether a link is
 * accepted, and a JWT already held by the account makes further links and polls stop. A link that
 * comes before the page is ready is held in the account state and replayed later.
 */
#include "account/sign_in.hpp"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>

#include <fmt/core.h>

#include "account/pending_sign_in.hpp"
#include "account/tokens.hpp"
#include "app/app_state.hpp"
#include "app/stt_prefetch.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "net/api.hpp"
#include "net/net.hpp"
#include "platform/event_names.hpp"
#include "platform/shell.hpp"

namespace quillo::account {
namespace {

// The decoded value of the first query parameter `name` ("+" read as a space, as browsers do).
std::optional<std::string> first_param(const boost::urls::url_view& url, std::string_view name) {
  // An empty query holds no named parameter. It is not iterated: Boost.URL 1.81 steps past the
  // end of the link when an empty query is followed by a fragment ("?#x"), and reads or crashes.
  if (url.encoded_query().empty()) return std::nullopt;
  for (const auto& param : url.params(boost::urls::encoding_opts(true))) {
    // A name without "=" counts as present with an empty value: "?code" gives "", while a link
    // without the name gives nullopt.
    if (param.key == name) return param.has_value ? param.value : std::string();
  }
  return std::nullopt;
}

std::shared_ptr<app::AppState> shared_state(const platform::AppHandle& app) {
  // The state lives as long as the shell that manages it; the pointer keeps the shell.
  return std::shared_ptr<app::AppState>(app, &app->state<app::AppState>());
}

// Does nothing when there is no main window. The window calls are best effort: their failures are
// dropped, since sign-in must not depend on them.
void show_main_window(const platform::AppHandle& app, bool unminimize) {
  auto main = app->window("main");
  if (!main) return;
  if (unminimize) (void)main->unminimize();
  (void)main->show();
  (void)main->set_focus();
}

net::Api api_of(const app::AppState& state) { return net::Api(state.api_url, nullptr); }

// The link the poll hands to the exchange: the code, and its own state so that the exchange can
// match it with the pending sign-in, both encoded so that the exchange reads back what came.
std::string callback_link(const std::string& code, const std::string& state) {
  // Encoding keeps the values whole: a code `a&b` travels as `a%26b`; left raw, the exchange would
  // read the code as `a` and start a new parameter at `b`.
  return fmt::format("{}?{}", auth_callback_prefix, net::form_urlencode({{"code", code}, {"state", state}}));
}

net::ApiRequest result_request(const std::string& state) {
  return net::ApiRequest::get("/auth/desktop/result").with_query({{"state", state}});
}

}  // namespace

std::expected<AuthCallback, std::string> parse_auth_callback(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed)
    return std::unexpected(fmt::format("Failed to parse deep link URL: {}", parsed.error().message()));
  auto code = first_param(*parsed, "code");
  if (!code) return std::unexpected(std::string("Deep link missing 'code' parameter"));
  // A link without a state gets "", the same value the start records for an attempt without one,
  // so the two can be compared.
  return AuthCallback{std::move(*code), first_param(*parsed, "state").value_or("")};
}

runtime::Task<std::expected<void, std::string>> start_google_oauth(platform::AppHandle app,
                                                                   std::optional<std::string> referral_code) {
  app::AppState& state = app->state<app::AppState>();
  json::OrderedJson body = json::OrderedJson::object();
  // Without a referral code the request still carries a body, the empty object `{}`.
  if (referral_code) body["referralCode"] = std::move(*referral_code);
  auto answer = co_await api_of(state).send(net::ApiRequest::post("/auth/desktop/start")
                                                .with_auth(net::Auth::platform)
                                                .with_json(std::move(body))
                                                .with_timeout(sign_in_call_timeout));
  if (!answer) {
    const net::ApiError& error = answer.error();
    // A refusal by the service is reported with an excerpt of its body; other failures have no
    // such answer to quote and use the error's own text.
    if (error.kind == net::ApiErrorKind::status) {
      co_return std::unexpected(fmt::format("Failed to start OAuth: {}", error.body_excerpt()));
    }
    co_return std::unexpected(fmt::format("Failed to start OAuth: {}", error.to_string()));
  }
  auto value = answer->json();
  if (!value)
    co_return std::unexpected(
        fmt::format("Failed to parse OAuth start response: {}", value.error().to_string()));
  // find() is called on objects alone; for other JSON values end() stands in, and the test below
  // leaves before the iterator is dereferenced.
  auto member = value->is_object() ? value->find("authUrl") : value->end();
  if (!value->is_object() || member == value->end() || !member->is_string()) {
    co_return std::unexpected(std::string("No authUrl in response"));
  }
  const std::string auth_url = member->get<std::string>();

  // Only a web address goes to the system's default handler, which would start any program
  // registered for another scheme.
  std::optional<std::string> sign_in_state;
  // The parsed result is a view into auth_url, so that string must stay alive and unchanged until
  // the state has been copied out. parse_uri needs a scheme, so a relative address fails here too.
  auto parsed = boost::urls::parse_uri(auth_url);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) {
    co_return std::unexpected(std::string("Failed to open browser: not a web address"));
  }
  // An empty state identifies no attempt: such a start is state-less, bound to this program only.
  sign_in_state = first_param(*parsed, "state");
  // "?state=" yields an empty string and a missing state yields nullopt; after this line both are
  // nullopt, and the steps below have one case to handle.
  if (sign_in_state && sign_in_state->empty()) sign_in_state.reset();
  // Without the record no callback could ever be accepted, so the browser is not sent there.
  if (auto recorded = add_pending_sign_in(sign_in_state.value_or("")); !recorded) {
    co_return std::unexpected(fmt::format("Failed to start sign-in: {}", recorded.error()));
  }
  // Opened after the attempt is recorded, so that even a very quick callback finds its record.
  if (auto opened = app->open_url(auth_url); !opened) {
    co_return std::unexpected(fmt::format("Failed to open browser: {}", opened.error()));
  }
  log::info(log::target::lib, "Google OAuth: opened browser, waiting for deep link callback");
  // The poll asks for its result by state, so without one there is nothing to ask for and the deep
  // link is the one way back. It is spawned, not awaited, so the page gets its answer as soon as
  // the browser is open.
  if (sign_in_state) {
    app->runtime().spawn(poll_oauth_result(app, state.api_url, std::move(*sign_in_state)));
  } else {
    log::warn(log::target::lib, "Google OAuth: auth URL missing state parameter, fallback polling disabled");
  }
  co_return std::expected<void, std::string>{};
}

// Runs on after the start that spawned it has returned, so it takes its arguments by value; the
// app handle keeps the state it refers to alive.
runtime::Task<void> poll_oauth_result(platform::AppHandle app, std::string api_url, std::string state) {
  app::AppState& app_state = app->state<app::AppState>();
  net::Api api(std::move(api_url), nullptr);
  // One client serves all attempts, instead of a new one each second.
  auto client = api.make_client(sign_in_call_timeout);
  if (!client) {
    log::warn(log::target::lib, "Google OAuth polling: request failed: HTTP client build failed: {}",
              client.error());
    co_return;
  }
  // Attempts are counted, not time: the pause comes on top of each request. Quick answers end the
  // poll after about two minutes; if each request used its full 30 s, it would take 120 × 31 s,
  // about an hour.
  for (int attempt = 1; attempt <= oauth_poll_attempts; ++attempt) {
    // The deep link may have finished the sign-in during the pause or the last request, so this is
    // checked again before each request.
    if (app_state.account.jwt()) {
      log::info(log::target::lib, "Google OAuth polling: auth already completed");
      co_return;
    }
    // A sign-in that completed, or expired, ends its poll.
    if (match_pending_sign_in(state) != PendingMatch::matches) co_return;

    auto answer = co_await api.send(result_request(state), *client);
    // Neither a failed request nor an unreadable answer ends the poll; both are logged and the
    // next round tries again. A 204 carries no result yet and passes without a log line.
    if (!answer) {
      const net::ApiError& error = answer.error();
      if (error.kind == net::ApiErrorKind::status) {
        log::warn(log::target::lib, "Google OAuth polling: unexpected status {}",
                  net::status_text(*error.status));
      } else {
        log::warn(log::target::lib, "Google OAuth polling: request failed: {}", error.to_string());
      }
    } else if (answer->status != 204) {
      auto value = answer->json();
      if (!value) {
        log::warn(log::target::lib, "Google OAuth polling: failed to parse response: {}",
                  value.error().to_string());
      } else if (auto code = value->is_object() ? value->find("code") : value->end();
                 value->is_object() && code != value->end() && code->is_string()) {
        // The code is put into a link so that it goes through the same readiness, JWT and pending
        // checks as a real callback.
        std::string link = callback_link(code->get<std::string>(), state);
        log::info(log::target::lib, "Google OAuth polling: completion code received from server");
        co_await exchange_auth_code(app, std::move(link));
        // The poll ends once a code has been handed over, whatever the exchange made of it.
        co_return;
      } else {
        log::warn(log::target::lib, "Google OAuth polling: missing completion code in response");
      }
    }
    co_await runtime::sleep_for(oauth_poll_interval);
  }
  log::warn(log::target::lib, "Google OAuth polling: timed out waiting for callback completion");
}

runtime::Task<void> handle_deep_link(platform::AppHandle app, std::string url) {
  if (app::is_auth_callback(url)) {
    co_await exchange_auth_code(std::move(app), std::move(url));
    co_return;
  }
  log::info(log::target::lib, "Unhandled deep link: {}", log::url_without_query(url));
}

// The checks run from cheapest to final: hold back, already signed in, readable, pending. No
// request is sent until a link has passed them all.
runtime::Task<void> exchange_auth_code(platform::AppHandle app, std::string url) {
  app::AppState& state = app->state<app::AppState>();
  // Comes before the other checks, so a held link is judged when it is replayed, against the
  // sign-in state of that moment.
  if (state.account.hold_deep_link(url)) {
    log::info(log::target::lib, "Deep link during startup init, buffering for replay after auth ready");
    co_return;
  }
  if (state.account.jwt()) {
    log::info(log::target::lib, "Deep link received but already authenticated, ignoring");
    co_return;
  }
  auto callback = parse_auth_callback(url);
  if (!callback) {
    log::error(log::target::lib, "{}", callback.error());
    co_return;
  }
  // Decided before the code is sent: a link that belongs to no pending attempt causes no request
  // and leaves the tokens as they are.
  switch (accept_pending_sign_in(callback->state)) {
    case PendingMatch::none_pending:
      log::info(log::target::lib, "Deep link ignored: no browser sign-in is pending");
      co_return;
    case PendingMatch::mismatch:
      log::info(log::target::lib, "Deep link ignored: state does not match a pending sign-in");
      co_return;
    case PendingMatch::matches:
      break;
  }

  const std::string code = std::move(callback->code);
  json::OrderedJson body = json::OrderedJson::object();
  body["code"] = code;
  auto answer = co_await api_of(state).send(net::ApiRequest::post("/auth/desktop/exchange")
                                                .with_json(std::move(body))
                                                .with_timeout(sign_in_call_timeout));
  if (!answer) {
    const net::ApiError& error = answer.error();
    // A refusal is logged and not shown to the page, since a stale code is an expected case; other
    // request failures also go to the page as auth_error.
    if (error.kind == net::ApiErrorKind::status) {
      // The service may hand out tokens in its answer: only its own message is logged.
      log::info(log::target::lib, "Deep link code exchange failed (likely stale code, ignoring): {}",
                net::loggable_refusal(error.status.value_or(0), error.body));
      co_return;
    }
    const std::string text = fmt::format("Token exchange failed: {}", error.to_string());
    log::error(log::target::lib, "{}", text);
    (void)app->emit_json(platform::events::auth_error, json::OrderedJson(text));
    co_return;
  }
  auto value = answer->json_ordered();
  if (!value) {
    log::error(log::target::lib, "Failed to parse exchange response: {}", value.error().to_string());
    co_return;
  }
  if (value->is_object()) {
    // Failing to store the refresh token is logged and does not stop the sign-in: the access token
    // below is still taken.
    if (auto refresh = value->find("refreshToken"); refresh != value->end() && refresh->is_string()) {
      if (auto stored = store_refresh_token(refresh->get<std::string>()); !stored) {
        log::error(log::target::lib, "Failed to store refresh token: {}", stored.error());
      }
    }
    if (auto access = value->find("accessToken"); access != value->end() && access->is_string()) {
      state.account.replace_jwt(access->get<std::string>(), app::SpeechTokenCache::drop);
      // Done after the JWT is in place, so a poll that wakes up later finds itself finished by
      // either of its two checks.
      clear_pending_sign_ins();
      app->runtime().spawn(app::prefetch_stt_token(shared_state(app), "oauth-login"));
    }
  }
  (void)app->emit_json(platform::events::auth_complete, *value);
  log::info(log::target::lib, "Google OAuth completed successfully via deep link");
  show_main_window(app, true);
}

// Order matters: readiness is set before the held link is taken and replayed, because the exchange
// asks hold_deep_link first and would otherwise hold the same link again.
runtime::Task<void> mark_auth_ready(platform::AppHandle app, bool authenticated) {
  log::info(log::target::lib, "mark_auth_ready called, authenticated={}", authenticated);
  app::AppState& state = app->state<app::AppState>();
  state.account.mark_auth_ready();
  show_main_window(app, false);
  std::optional<std::string> held = state.account.take_deep_link();
  if (held) {
    log::info(log::target::lib, "Replaying buffered deep link: {}", log::url_without_query(*held));
    co_await exchange_auth_code(app, std::move(*held));
  }
  // Uses the page's own report. When the replay above signs the user in, the exchange starts its
  // own prefetch, so `authenticated` is not updated here.
  if (authenticated) app->runtime().spawn(app::prefetch_stt_token(shared_state(app), "auth-ready"));
}

}  // namespace quillo::account

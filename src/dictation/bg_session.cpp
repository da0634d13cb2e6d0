// The background session up to the stop: the speech slot, the speech token (with one refresh of
// the access token on 401), the vocabulary of the token answer, the streaming connection and the
// audio bridge. Every stage before the recording also watches the stop signal.
#include "dictation/bg_session.hpp"

#include <fmt/core.h>

#include "account/tokens.hpp"
#include "app/stt_prefetch.hpp"
#include "dictation/bg_session_parts.hpp"
#include "dictation/dictation.hpp"
#include "dictation/engine.hpp"
#include "dictation/errors.hpp"
#include "dictation/session_metrics.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "platform/event_names.hpp"
#include "platform/shell.hpp"
#include "runtime/waits.hpp"

namespace quillo::dictation {

using detail::engine_of;

using detail::log_target;
using runtime::Unit;

namespace {

constexpr std::string_view previous_session_message =
    "Previous session still finishing \u2014 try again in a moment";
constexpr std::string_view connection_failed_message = "Connection failed \u2014 please try again";
constexpr std::string_view connection_timed_out_message = "Connection timed out \u2014 please try again";

std::uint64_t whole_ms_since(runtime::TimePoint start) {
  const auto elapsed = runtime::now() - start;
  if (elapsed.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// The work's result, or nothing when the stop signal changed first (a fair choice when both are
// ready). The work is cancelled when the stop wins.
// (A select branch's value must be default-constructible: the work's result goes in an optional.)
template <class R>
runtime::Task<std::optional<R>> as_optional(runtime::Task<R> work) {
  co_return std::optional<R>(co_await std::move(work));
}

template <class R>
runtime::Task<std::optional<R>> unless_stopped(runtime::Task<R> work, runtime::StopSignalReceiver stop,
                                               runtime::RandomSource random) {
  auto held = std::make_shared<std::optional<runtime::Task<R>>>(std::move(work));
  runtime::Select<std::optional<R>, Unit> select(
      std::move(random), [held] { return as_optional(std::move(**held)); },
      [stop] { return runtime::as_unit(stop.stopped()); });
  auto ready = co_await select.next();
  if (ready.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(ready));
}

// The access token is gone for good: nobody is signed in any more.
void expire_access_token(const platform::AppHandle& app) {
  detail::state_of(app).account.replace_jwt(std::nullopt, app::SpeechTokenCache::keep);
  [[maybe_unused]] auto sent = app->emit(platform::events::jwt_expired, "null");
}

}  // namespace

std::string ws_url_for_sample_rate(std::string_view ws_url, std::uint32_t sample_rate) {
  std::string url(ws_url);
  if (sample_rate == 16000) return url;
  constexpr std::string_view from = "sample_rate=16000";
  const std::string to = fmt::format("sample_rate={}", sample_rate);
  for (std::size_t at = url.find(from); at != std::string::npos; at = url.find(from, at + to.size())) {
    url.replace(at, from.size(), to);
  }
  return url;
}

runtime::Task<std::expected<stt::TokenResponse, std::string>> request_session_token(
    platform::AppHandle app, std::string api_url, std::string access_token, std::string language,
    std::optional<std::string> stt_provider, std::optional<std::string> speech_model) {
  auto first = co_await stt::request_stt_token(api_url, access_token, language, stt_provider, speech_model,
                                               "dictation");
  if (first) co_return std::move(*first);
  const std::string first_message = first.error().message;
  if (first.error().status != 401) co_return std::unexpected(fmt::format("Token failed: {}", first_message));

  log::info(log_target, "STT token request got 401 \u2014 refreshing the access token");
  // The read may reach the key store: off the run-time threads.
  auto read_stored = [] { return account::load_refresh_token(); };
  auto stored = co_await app->runtime().spawn_blocking(std::move(read_stored));
  if (!stored || !*stored) {
    expire_access_token(app);
    co_return std::unexpected(fmt::format("Token failed: {} / No refresh token", first_message));
  }
  // The session's error is logged: the refusal's words without the service's body.
  auto refreshed =
      co_await account::refresh_access_token_with_failure(detail::state_of(app), std::move(**stored));
  if (!refreshed) {
    expire_access_token(app);
    co_return std::unexpected(fmt::format("Token failed: {} / {}", first_message, refreshed.error().logged));
  }
  if (!*refreshed) {
    expire_access_token(app);
    co_return std::unexpected(fmt::format("Token failed: {} / Refresh token revoked", first_message));
  }
  const std::string new_token = **refreshed;
  if (app->window("main")) {
    [[maybe_unused]] auto sent =
        app->emit_to("main", platform::events::jwt_refreshed, json::OrderedJson(new_token).dump());
  }
  auto second =
      co_await stt::request_stt_token(std::move(api_url), new_token, std::move(language),
                                      std::move(stt_provider), std::move(speech_model), "dictation");
  if (second) co_return std::move(*second);
  co_return std::unexpected(fmt::format("Token failed: {} / {}", first_message, second.error().message));
}

namespace {

// A session that cannot go on before its recording: the error line, the message for the user in
// `dictation-error`, and the error cue.
template <class... Args>
void fail(const platform::AppHandle& app, std::string_view message, fmt::format_string<Args...> line,
          Args&&... args) {
  report_error(app, message, ErrorLine{log_target, fmt::format(line, std::forward<Args>(args)...)},
               ErrorCue::play);
}

// The speech slot: one connection at a time across every dictation. False when the session
// ends here (stopped while waiting, or the slot never came free).
runtime::Task<bool> acquire_speech_slot(platform::AppHandle app, detail::StreamedSession& run,
                                        const runtime::StopSignalReceiver& stop,
                                        runtime::RandomSource random) {
  app::AppState& state = detail::state_of(app);
  auto permit =
      co_await unless_stopped(state.ws_semaphore->acquire_for(ws_slot_limit), stop, std::move(random));
  if (!permit) {
    log::info(log_target, "{} Stopped while waiting for WS semaphore", run.prefix);
    co_return false;
  }
  if (!*permit) {
    fail(app, previous_session_message, "{} WS semaphore timeout (8s)", run.prefix);
    co_return false;
  }
  run.permit = std::move(*permit);
  log::info(log_target, "{} WS semaphore acquired", run.prefix);
  co_return true;
}

// The speech token: the pre-fetched one while it is fresh, else a request. None when the session
// ends here.
runtime::Task<std::optional<stt::TokenResponse>> speech_token(platform::AppHandle app,
                                                              DictationSession& session,
                                                              detail::StreamedSession& run,
                                                              const runtime::StopSignalReceiver& stop,
                                                              runtime::RandomSource random) {
  if (auto cached = app::take_prefetched_stt_token(detail::state_of(app))) {
    log::info(log_target, "{} Using prefetched STT token", run.prefix);
    run.token_fetch_ms = 0;
    co_return std::move(*cached);
  }
  const runtime::TimePoint asked_at = runtime::now();
  auto answer = co_await unless_stopped(
      stt_token_timeout(request_session_token(app, session.api_url, session.access_token, session.language,
                                              session.stt_provider, session.speech_model)),
      stop, std::move(random));
  if (!answer) {
    log::info(log_target, "{} Stopped during token fetch", run.prefix);
    co_return std::nullopt;
  }
  if (!*answer) {
    fail(app, connection_timed_out_message, "{} Token fetch timed out", run.prefix);
    co_return std::nullopt;
  }
  if (!**answer) {
    fail(app, connection_failed_message, "{} {}", run.prefix, (**answer).error());
    co_return std::nullopt;
  }
  run.token_fetch_ms = whole_ms_since(asked_at);
  co_return std::move(***answer);
}

// The streaming connection, stored in `run`. False when the session ends here.
runtime::Task<bool> connect(platform::AppHandle app, DictationSession& session, detail::StreamedSession& run,
                            const stt::TokenResponse& token, const runtime::StopSignalReceiver& stop,
                            runtime::RandomSource random) {
  const std::string ws_url = ws_url_for_sample_rate(token.ws_url, session.sample_rate);
  const runtime::TimePoint connect_at = runtime::now();
  auto connected = co_await unless_stopped(
      stt_connect_timeout(stt::connect_streaming(ws_url, token.provider, token.stt_keyterms, session.context,
                                                 session.language, "dictation", session.sample_rate)),
      stop, std::move(random));
  if (!connected) {
    log::info(log_target, "{} Stopped during WS connect", run.prefix);
    co_return false;
  }
  if (!*connected) {
    fail(app, connection_timed_out_message, "{} WS connect timed out", run.prefix);
    co_return false;
  }
  if (!**connected) {
    fail(app, connection_failed_message, "{} WS connect failed: {}", run.prefix, (**connected).error());
    co_return false;
  }
  run.connect_ms = whole_ms_since(connect_at);
  run.connection.emplace(std::move(***connected));
  run.provider = token.provider;
  co_return true;
}

// Streaming: the bridge owns the connection's audio input from here on, until the stop.
runtime::Task<void> stream_until_stopped(platform::AppHandle app, DictationSession& session,
                                         detail::StreamedSession& run, runtime::StopSignalReceiver stop) {
  const bool already_stopped = stop.raised();
  log::info(log_target, "{} WS connected, bridge starting (already_stopped={})", run.prefix, already_stopped);
  auto [stop_bridge, stop_bridge_rx] = runtime::signal();
  app->runtime().spawn(audio_bridge(std::move(stop_bridge_rx), std::move(session.audio_receiver),
                                    std::move(run.connection->audio_tx)));
  if (already_stopped) {
    log::info(log_target, "{} Fn released during connect, signaling bridge", run.prefix);
  } else {
    co_await stop.stopped();
    log::info(log_target, "{} Stop signal received, signaling bridge", run.prefix);
  }
  std::move(stop_bridge).send();
}

}  // namespace

runtime::Task<void> bg_session(platform::AppHandle app, DictationSession session, std::string window_title,
                               runtime::RandomSource random) {
  detail::StreamedSession run;
  run.prefix = session_prefix(session.session_id);
  app::AppState& state = detail::state_of(app);
  std::optional<runtime::StopSignalReceiver> stop(std::move(session.stop_receiver));

  if (!co_await acquire_speech_slot(app, run, *stop, random)) co_return;
  std::optional<stt::TokenResponse> token = co_await speech_token(app, session, run, *stop, random);
  if (!token) co_return;
  state.account.set_vocabulary_terms(token->vocabulary);
  if (!co_await connect(app, session, run, *token, *stop, random)) co_return;
  co_await stream_until_stopped(app, session, run, *stop);
  stop.reset();

  run.stopped_at = engine_of(state).recording_stopped_at.take();
  if (is_session_aborted(state, session.session_id)) {
    log::info(log_target, "{} Aborted, discarding", run.prefix);
    run.connection->sender_task.abort();
    run.connection->receiver_task.abort();
    emit_dictation_complete(app, aborted_session(session.session_id, session.capture_started_at));
    co_return;
  }
  co_await detail::transcribe_and_finish(app, session, std::move(window_title), std::move(run),
                                         std::move(random));
}

}  // namespace quillo::dictation

/*
 * Fetches a speech token ahead of need and hands it out once. The prefetch task reads the sign-in
 * and settings, awaits the web service and stores the answer with its arrival time; the take
 * removes it and applies the same age test. The two meet only in the account session's cache, so a
 * prefetch that ends early adds nothing to take.
 */
#include "app/stt_prefetch.hpp"

#include <chrono>

#include "app/app_state.hpp"
#include "log/log.hpp"
#include "stt/stt.hpp"

namespace quillo::app {

bool is_stt_token_fresh(runtime::TimePoint fetched_at, runtime::TimePoint now) {
  // The cast truncates, so an age of 29.9 s counts as 29 and passes, while 30.0 s fails.
  return std::chrono::duration_cast<std::chrono::seconds>(now - fetched_at).count() <= 29;
}

// Both parameters are taken by value: the coroutine's frame then keeps the state and the text
// alive across the await.
runtime::Task<void> prefetch_stt_token(std::shared_ptr<AppState> state, std::string reason) {
  const auto cached = state->account.cached_stt_token();
  const bool fresh = cached.has_value() && is_stt_token_fresh(cached->second, runtime::now());
  if (fresh) {
    log::debug(log::target::lib, "STT token prefetch skipped ({}): fresh cache present", reason);
    co_return;
  }
  // Read before the inputs, so that a change of any of them from here on is seen at the store.
  const std::uint64_t generation = state->account.stt_token_generation();
  const std::optional<std::string> jwt = state->account.jwt();
  if (!jwt) {
    log::debug(log::target::lib, "STT token prefetch skipped ({}): not authenticated", reason);
    co_return;
  }
  std::string language = state->settings.language();
  std::optional<std::string> provider = state->settings.stt_provider();
  std::optional<std::string> speech_model = state->settings.speech_model();

  auto answer = co_await stt::request_stt_token(state->api_url, *jwt, std::move(language),
                                                std::move(provider), std::move(speech_model), "dictation");
  if (!answer) {
    log::warn(log::target::lib, "STT token prefetch skipped ({}): {}", reason, answer.error().message);
    co_return;
  }
  // Age counts from the arrival, so the request's own duration does not use up the 29 seconds.
  const runtime::TimePoint arrived = runtime::now();
  if (!state->account.store_stt_token(generation, std::move(*answer), arrived)) {
    log::debug(log::target::lib, "STT token prefetch discarded ({}): sign-in or settings changed", reason);
    co_return;
  }
  log::info(log::target::lib, "Prefetched STT token ({})", reason);
}

std::optional<stt::TokenResponse> take_prefetched_stt_token(AppState& state) {
  // The cache is emptied before the age test, so a stale token is dropped too.
  auto cached = state.account.take_stt_token();
  if (!cached) return std::nullopt;
  const runtime::TimePoint now = runtime::now();
  if (!is_stt_token_fresh(cached->second, now)) {
    log::info(log::target::lib, "Discarding stale prefetched STT token (age={} ms)",
              std::chrono::duration_cast<std::chrono::milliseconds>(now - cached->second).count());
    return std::nullopt;
  }
  return std::move(cached->first);
}

}  // namespace quillo::app

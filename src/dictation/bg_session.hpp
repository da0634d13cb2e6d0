#pragma once
// The background session of one dictation: it takes the single speech slot, gets a speech token,
// opens the streaming connection and bridges the captured audio to it until the stop; then it
// collects the transcript, runs the local passes and, where the text needs it, asks the web
// service to correct it; finally it hands the text to the output worker and ends the session.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "dictation/final_text.hpp"
#include "dictation/session.hpp"
#include "formatting/formatting.hpp"
#include "platform/shell.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "stt/stt.hpp"

namespace quillo::dictation {

// ---- token, connection and streaming ------------------------------------------------------------

inline constexpr std::chrono::seconds ws_slot_limit{8};
inline constexpr std::chrono::seconds stt_token_limit{10};
inline constexpr std::chrono::seconds stt_connect_limit{5};

// The token request (refresh included) within 10 s.
template <class T>
runtime::Task<std::expected<T, runtime::TimedOut>> stt_token_timeout(runtime::Task<T> token) {
  return runtime::timeout(stt_token_limit, std::move(token));
}
// The connection attempt within 5 s.
template <class T>
runtime::Task<std::expected<T, runtime::TimedOut>> stt_connect_timeout(runtime::Task<T> connect) {
  return runtime::timeout(stt_connect_limit, std::move(connect));
}

// The streaming URL for a capture at `sample_rate`: every "sample_rate=16000" names the rate.
std::string ws_url_for_sample_rate(std::string_view ws_url, std::uint32_t sample_rate);

// A speech token for a dictation. On HTTP 401 the access token is refreshed once (and
// `jwt-refreshed` sent to the main window) and the request repeated; when no refresh is possible
// the access token is dropped and `jwt-expired` sent. The error is the text the session logs.
runtime::Task<std::expected<stt::TokenResponse, std::string>> request_session_token(
    platform::AppHandle app, std::string api_url, std::string access_token, std::string language,
    std::optional<std::string> stt_provider, std::optional<std::string> speech_model);

// The whole session of one dictation; started by the supervisor only. `window_title` is the
// target's title when context awareness was on, else empty.
runtime::Task<void> bg_session(platform::AppHandle app, DictationSession session, std::string window_title,
                               runtime::RandomSource random = runtime::random_source());

}  // namespace quillo::dictation

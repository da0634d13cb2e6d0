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

#include "app/app_state_fwd.hpp"
#include "app/guarded.hpp"
#include "dictation/final_text.hpp"
#include "dictation/session.hpp"
#include "formatting/formatting.hpp"
#include "platform/app_handle.hpp"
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

// A speech token for a dictation. On HTTP 401 the access token is refreshed once (and
// `jwt-refreshed` sent to the main window) and the request repeated; when no refresh is possible
// the access token is dropped and `jwt-expired` sent. The error is the text the session logs.
runtime::Task<std::expected<stt::TokenResponse, std::string>> request_session_token(
    platform::AppHandle app, std::string api_url, std::string access_token, std::string language,
    std::optional<std::string> stt_provider, std::optional<std::string> speech_model);

// ---- transcripts and post-processing --------------------------------------------------------------

inline constexpr std::chrono::seconds transcript_limit{5};
inline constexpr std::chrono::milliseconds format_wait{300};
inline constexpr std::chrono::milliseconds end_debounce{50};

// How transcript collection ended; rate_limit makes the session hold the speech slot a while.
enum class CollectionResult { none, ended, error, rate_limit };

// What collection builds; the final text is shared with the final-text handling.
struct TranscriptCollection {
  FinalText final_text;
  app::Guarded<std::vector<stt::TurnMeta>> turns;                 // every turn handed on
  app::Guarded<std::optional<std::uint64_t>> billed_duration_ms;  // from the closing figures
  app::Guarded<std::optional<std::string>> detected_language;     // of the first turn with one
  FinalTextState text_state;
};

// Reads the speech events until the session's transcript is complete: partial text to the pages,
// an unformatted final turn held 300 ms for its formatted version, repeated finals skipped, and,
// once ForceEndpoint went out, 50 ms of quiet after a final turn ends it early.
runtime::Task<CollectionResult> process_transcripts(platform::AppHandle app,
                                                    runtime::Receiver<stt::SttEvent>& events,
                                                    std::shared_ptr<std::atomic<bool>> force_endpoint_sent,
                                                    std::string language, TranscriptCollection& collection,
                                                    runtime::RandomSource random = runtime::random_source());

struct LocalPassResult {
  std::string text;
  std::vector<std::string> vocab_corrections;
};
// The local passes over a collected text, in their fixed order, with the user's vocabulary,
// snippets and the context's e-mail addresses; the style preset unless a snippet was expanded.
LocalPassResult run_local_passes(app::AppState& state, std::string_view text, bool english, bool fillers,
                                 const std::vector<std::string>& email_addresses,
                                 std::optional<formatting::StylePreset> style_preset);

// The text the session inserts and where it came from ("deterministic", "llm", "llm-correction").
struct SettledText {
  std::string text;
  std::string source = "deterministic";
  std::int32_t score = 0;
  std::vector<std::string> reasons;
  std::uint32_t word_count = 0;
};
// Scores a non-empty pass output (`complexity-score`), resolves what it can of the ambiguous words
// (`ambiguity-score`) and asks the web service for a correction where the score or the unresolved
// words call for it (`format-result`).
runtime::Task<SettledText> settle_final_text(platform::AppHandle app, std::string pass_output, bool english,
                                             std::vector<stt::TurnMeta> turns,
                                             context::DictationContext context, std::string window_title);

// The whole session of one dictation; started by the supervisor only. `window_title` is the
// target's title when context awareness was on, else empty.
runtime::Task<void> bg_session(platform::AppHandle app, DictationSession session, std::string window_title,
                               runtime::RandomSource random = runtime::random_source());

}  // namespace quillo::dictation

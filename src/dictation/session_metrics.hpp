#pragma once
// The figures of one dictation session and the `dictation-complete` record the pages build their
// activity history from.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state_fwd.hpp"
#include "json/json.hpp"
#include "platform/app_handle.hpp"
#include "runtime/runtime.hpp"

namespace quillo::dictation {

// Every member may be absent.
struct SessionMetrics {
  std::optional<std::uint64_t> stop_to_endpoint_ms;
  std::optional<std::uint64_t> endpoint_to_final_ms;
  std::optional<std::uint64_t> pipeline_ms;
  std::optional<std::uint64_t> inject_duration_ms;
  std::optional<std::uint64_t> total_ms;  // present only when the four above are
  std::optional<std::uint64_t> token_fetch_ms;
  std::optional<std::uint64_t> ws_connect_ms;
  std::optional<double> audio_avg_level;
  std::optional<double> audio_peak_level;
  std::optional<double> stt_avg_confidence;
  std::optional<double> stt_min_confidence;
  std::optional<std::uint32_t> stt_turn_count;
  std::optional<std::string> inject_error;
  std::optional<std::string> paste_keys;  // the keys that pasted the text
  std::optional<std::string> language;
  std::optional<std::string> route;
  std::optional<std::vector<std::string>> reasons;
  std::optional<std::uint32_t> context_term_count;
  std::optional<std::int32_t> complexity_score;
  std::optional<bool> inject_succeeded;
  std::optional<bool> cursor_at_field_start;
  std::optional<bool> cursor_has_selection;
  std::optional<bool> cursor_field_empty;
};

// Whole milliseconds from `from` to `to` (0 when `to` lies before `from`); absent when either is.
std::optional<std::uint64_t> elapsed_ms(std::optional<runtime::TimePoint> from,
                                        std::optional<runtime::TimePoint> to);

// The sum of the four latency figures, when all four are there.
std::optional<std::uint64_t> total_latency_ms(const SessionMetrics& metrics);

// A final turn as the confidence figures see it.
struct TurnConfidence {
  std::optional<double> confidence;
  std::uint32_t word_count = 0;
};
// Turn count and the word-weighted average and lowest confidence into `metrics`.
void fill_confidence(SessionMetrics& metrics, const std::vector<TurnConfidence>& turns);
// Average and peak level, only when the level meter ticked.
void fill_levels(SessionMetrics& metrics, double level_sum, std::uint64_t level_ticks, double level_peak);

struct CompletedSession {
  std::string text;
  std::uint32_t word_count = 0;
  runtime::TimePoint capture_started_at;
  bool aborted = false;
  std::string session_id;
  std::optional<std::string> mic_name;
  std::optional<std::string> mic_type;
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::vector<std::string>> vocab_corrections;
  SessionMetrics metrics;
};

// The payload: the 31 keys of the session's figures, then "pasteKeys", the keys of its paste (a
// member the pages may do without); `now` is the moment of the call ("duration" counts up to it).
json::OrderedJson dictation_complete_payload(const CompletedSession& session, runtime::TimePoint now);
// The record of a session whose result was discarded at the stop: no text and no figures.
CompletedSession aborted_session(std::string session_id, runtime::TimePoint capture_started_at);

// Emits `dictation-complete` to every window; a failure is ignored.
void emit_dictation_complete(const platform::AppHandle& app, const CompletedSession& session);

}  // namespace quillo::dictation

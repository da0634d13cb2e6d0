/*
 * Turns the raw measurements of a dictation into summary figures and flattens them, with the
 * session's own data, into the JSON record sent to the windows. The fill functions write into a
 * SessionMetrics the caller owns and leave its members untouched when there is nothing to measure.
 * The payload builder only reads the finished session, so the figures must be filled in before it
 * is emitted. A figure that is absent still gets its key, with null as the value.
 */
#include "dictation/session_metrics.hpp"
#include "platform/event_names.hpp"
#include "platform/shell.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

namespace quillo::dictation {
namespace {

template <class T>
json::OrderedJson or_null(const std::optional<T>& value) {
  return value ? json::OrderedJson(*value) : json::OrderedJson(nullptr);
}

// JSON has no number for NaN or infinity, so those become null just like an absent value; the
// presence test comes first because it guards the dereference.
json::OrderedJson finite_or_null(const std::optional<double>& value) {
  return value && std::isfinite(*value) ? json::OrderedJson(*value) : json::OrderedJson(nullptr);
}

}  // namespace

std::optional<std::uint64_t> elapsed_ms(std::optional<runtime::TimePoint> from,
                                        std::optional<runtime::TimePoint> to) {
  if (!from || !to) return std::nullopt;
  // Without this check a negative difference would wrap to a huge count in the unsigned cast
  // below.
  if (*to < *from) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(*to - *from).count());
}

std::optional<std::uint64_t> total_latency_ms(const SessionMetrics& m) {
  if (!m.stop_to_endpoint_ms || !m.endpoint_to_final_ms || !m.pipeline_ms || !m.inject_duration_ms) {
    return std::nullopt;
  }
  return *m.stop_to_endpoint_ms + *m.endpoint_to_final_ms + *m.pipeline_ms + *m.inject_duration_ms;
}

void fill_confidence(SessionMetrics& metrics, const std::vector<TurnConfidence>& turns) {
  if (turns.empty()) return;
  // Counts turns without a confidence too, although the loop skips them for the average and the
  // minimum.
  metrics.stt_turn_count = static_cast<std::uint32_t>(turns.size());
  double weighted = 0.0;
  std::uint64_t words = 0;
  std::optional<double> lowest;
  for (const auto& turn : turns) {
    if (!turn.confidence) continue;
    // Weighting by words keeps a short turn from dominating: 0.9 over 9 words and 0.5 over 1 word
    // give 8.6 / 10 = 0.86, with 0.5 as the lowest.
    weighted += *turn.confidence * turn.word_count;
    words += turn.word_count;
    if (!lowest || *turn.confidence < *lowest) lowest = *turn.confidence;
  }
  // Avoids dividing by zero; the lowest value is then left unset as well, even if a turn of no
  // words carried a confidence.
  if (words == 0) return;
  metrics.stt_avg_confidence = weighted / static_cast<double>(words);
  metrics.stt_min_confidence = lowest;
}

void fill_levels(SessionMetrics& metrics, double level_sum, std::uint64_t level_ticks, double level_peak) {
  if (level_ticks == 0) return;
  metrics.audio_avg_level = level_sum / static_cast<double>(level_ticks);
  metrics.audio_peak_level = level_peak;
}

json::OrderedJson dictation_complete_payload(const CompletedSession& s, runtime::TimePoint now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - s.capture_started_at).count();
  // Clamped before narrowing to 32 bits, so neither a start later than `now` nor an enormous span
  // can wrap; part seconds are dropped, 5.9 s giving 5.
  const auto duration = seconds < 0 ? 0
                        : seconds > std::numeric_limits<std::uint32_t>::max()
                            ? std::numeric_limits<std::uint32_t>::max()
                            : static_cast<std::uint32_t>(seconds);
  const auto& m = s.metrics;
  json::OrderedJson vocab = nullptr;
  // An empty list is sent as null, the same as no list.
  if (s.vocab_corrections && !s.vocab_corrections->empty()) vocab = *s.vocab_corrections;

  json::OrderedJson p = json::OrderedJson::object();
  p["text"] = s.text;
  p["wordCount"] = s.word_count;
  p["duration"] = duration;
  p["aborted"] = s.aborted;
  p["sessionId"] = s.session_id;
  p["micName"] = or_null(s.mic_name);
  p["micType"] = or_null(s.mic_type);
  p["sampleRate"] = or_null(s.sample_rate);
  p["vocabCorrections"] = std::move(vocab);
  p["stopToFeMs"] = or_null(m.stop_to_endpoint_ms);
  p["feToFinalMs"] = or_null(m.endpoint_to_final_ms);
  p["pipelineMs"] = or_null(m.pipeline_ms);
  p["injectDurationMs"] = or_null(m.inject_duration_ms);
  // Copied as stored, not summed here from the four figures above.
  p["totalMs"] = or_null(m.total_ms);
  p["injectSucceeded"] = or_null(m.inject_succeeded);
  p["injectError"] = or_null(m.inject_error);
  p["tokenFetchMs"] = or_null(m.token_fetch_ms);
  p["wsConnectMs"] = or_null(m.ws_connect_ms);
  p["audioAvgLevel"] = finite_or_null(m.audio_avg_level);
  p["audioPeakLevel"] = finite_or_null(m.audio_peak_level);
  p["sttAvgConfidence"] = finite_or_null(m.stt_avg_confidence);
  p["sttMinConfidence"] = finite_or_null(m.stt_min_confidence);
  p["sttTurnCount"] = or_null(m.stt_turn_count);
  p["detectedLanguage"] = or_null(m.language);
  p["cursorAtFieldStart"] = or_null(m.cursor_at_field_start);
  p["cursorHasSelection"] = or_null(m.cursor_has_selection);
  p["cursorFieldEmpty"] = or_null(m.cursor_field_empty);
  p["contextTermCount"] = or_null(m.context_term_count);
  p["complexityScore"] = or_null(m.complexity_score);
  p["formatRoute"] = or_null(m.route);
  p["formatReasons"] = or_null(m.reasons);
  p["pasteKeys"] = or_null(m.paste_keys);
  return p;
}

CompletedSession aborted_session(std::string session_id, runtime::TimePoint capture_started_at) {
  // The defaults leave the metrics absent, so they go out as null, while the duration still counts
  // from the capture's start.
  CompletedSession s;
  s.session_id = std::move(session_id);
  s.capture_started_at = capture_started_at;
  s.aborted = true;
  return s;
}

void emit_dictation_complete(const platform::AppHandle& app, const CompletedSession& session) {
  (void)app->emit_json(platform::events::dictation_complete,
                       dictation_complete_payload(session, runtime::now()));
}

}  // namespace quillo::dictation

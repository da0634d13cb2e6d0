/*
 * Pins how the figures of a finished dictation session are worked out and how they end up in the
 * JSON of the dictation-complete event. The first tests call the arithmetic helpers directly; the
 * payload tests build a session by hand and pass in the completion time, so their durations do not
 * depend on a running clock. The last test needs the shell fixture, because the abort check reads
 * the shared state and the event has to be seen leaving the shell. A figure that could not be
 * measured stays nullopt in the struct and becomes null in the payload, so it cannot be mistaken
 * for a real zero.
 */
#include "dictation/session_metrics.hpp"

#include "dictation/dictation.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "dictation/shell_fixture.hpp"
#include "support/dictation_fixture.hpp"

namespace quillo::dictation {
namespace {

using namespace std::chrono_literals;

// Lies 100 s after the clock's origin, so a test can step back from it, as t0 - 1s does below,
// without going before the origin.
const runtime::TimePoint t0 = runtime::TimePoint{} + 100s;

TEST(SessionMetrics, MillisecondsTruncatedAndNeverNegative) {
  // 1999999 us are 1999.999 ms: rounding would give 2000, truncation gives 1999.
  EXPECT_EQ(elapsed_ms(t0, t0 + 1999999us), 1999u);
  // An end 5 ms before its start is clamped to 0.
  EXPECT_EQ(elapsed_ms(t0 + 5ms, t0), 0u);
  EXPECT_EQ(elapsed_ms(std::nullopt, t0), std::nullopt);
  EXPECT_EQ(elapsed_ms(t0, std::nullopt), std::nullopt);

  // The injection time is still unset, so there is no total, not a partial sum of 1 + 2 + 3 = 6.
  // With 50 added the sum becomes 56.
  SessionMetrics m{.stop_to_endpoint_ms = 1, .endpoint_to_final_ms = 2, .pipeline_ms = 3};
  EXPECT_EQ(total_latency_ms(m), std::nullopt);
  m.inject_duration_ms = 50;
  EXPECT_EQ(total_latency_ms(m), 56u);
}

TEST(SessionMetrics, ConfidenceIsWeightedByWords) {
  // No turns at all leave even the count unset, unlike the next case, where turns exist but give
  // no usable confidence.
  SessionMetrics none;
  fill_confidence(none, {});
  EXPECT_EQ(none.stt_turn_count, std::nullopt);

  SessionMetrics without;  // turns without confidences: a count, no figures
  // The second turn has a confidence but no words, so the total weight is 0. There is nothing to
  // divide by, and its 0.9 must not appear as the minimum either.
  fill_confidence(without, {{std::nullopt, 3}, {0.9, 0}});
  EXPECT_EQ(without.stt_turn_count, 2u);
  EXPECT_EQ(without.stt_avg_confidence, std::nullopt);
  EXPECT_EQ(without.stt_min_confidence, std::nullopt);

  SessionMetrics m;
  // The five words without a confidence enter neither the sum nor the weight: (0.9 * 3 + 0.5 * 1)
  // / (3 + 1) = 3.2 / 4 = 0.8. That turn still counts among the three.
  fill_confidence(m, {{0.9, 3}, {std::nullopt, 5}, {0.5, 1}});
  EXPECT_EQ(m.stt_turn_count, 3u);
  EXPECT_DOUBLE_EQ(*m.stt_avg_confidence, (0.9 * 3 + 0.5) / 4);
  EXPECT_DOUBLE_EQ(*m.stt_min_confidence, 0.5);

  SessionMetrics silent;  // a microphone of exact zeros never ticks a level
  fill_levels(silent, 0.0, 0, 0.0);
  EXPECT_EQ(silent.audio_avg_level, std::nullopt);
  // The average is the sum over the ticks, 1.5 / 3 = 0.5; the peak is passed on as given.
  fill_levels(silent, 1.5, 3, 0.75);
  EXPECT_DOUBLE_EQ(*silent.audio_avg_level, 0.5);
  EXPECT_DOUBLE_EQ(*silent.audio_peak_level, 0.75);
}

TEST(SessionMetrics, GoldenPayloadOfAFullSession) {
  CompletedSession s;
  s.text = "Hello there.";
  s.word_count = 2;
  s.capture_started_at = t0;
  s.session_id = "abcdefgh-1";
  s.mic_name = "Built-in";
  s.mic_type = "builtin";
  s.sample_rate = 16000;
  s.vocab_corrections = std::vector<std::string>{"Zoe"};
  s.metrics = SessionMetrics{.stop_to_endpoint_ms = 12,
                             .endpoint_to_final_ms = 300,
                             .pipeline_ms = 4,
                             .inject_duration_ms = 55,
                             .total_ms = 371,
                             .token_fetch_ms = 0,
                             .ws_connect_ms = 20,
                             .audio_avg_level = 0.25,
                             .audio_peak_level = std::numeric_limits<double>::infinity(),
                             .stt_avg_confidence = 0.5,
                             .stt_min_confidence = 0.5,
                             .stt_turn_count = 1,
                             .inject_error = std::nullopt,
                             .paste_keys = "Shift+Insert",
                             .language = "auto",
                             .route = "deterministic",
                             .reasons = std::vector<std::string>{},
                             .context_term_count = 0,
                             .complexity_score = -1,
                             .inject_succeeded = true,
                             .cursor_at_field_start = false,
                             .cursor_has_selection = false,
                             .cursor_field_empty = true};
  // Comparing the whole text also pins key names and key order. 59900 ms are reported as 59 whole
  // seconds, and the infinite peak level becomes null because JSON has no number for it. An empty
  // list of reasons stays [], in contrast to the vocabulary corrections below.
  EXPECT_EQ(
      json::dump_compact(dictation_complete_payload(s, t0 + 59900ms)),
      R"({"text":"Hello there.","wordCount":2,"duration":59,"aborted":false,"sessionId":"abcdefgh-1",)"
      R"("micName":"Built-in","micType":"builtin","sampleRate":16000,"vocabCorrections":["Zoe"],)"
      R"("stopToFeMs":12,"feToFinalMs":300,"pipelineMs":4,"injectDurationMs":55,"totalMs":371,)"
      R"("injectSucceeded":true,"injectError":null,"tokenFetchMs":0,"wsConnectMs":20,)"
      R"("audioAvgLevel":0.25,"audioPeakLevel":null,"sttAvgConfidence":0.5,"sttMinConfidence":0.5,)"
      R"("sttTurnCount":1,"detectedLanguage":"auto","cursorAtFieldStart":false,"cursorHasSelection":false,)"
      R"("cursorFieldEmpty":true,"contextTermCount":0,"complexityScore":-1,"formatRoute":"deterministic",)"
      R"("formatReasons":[],"pasteKeys":"Shift+Insert"})");

  s.vocab_corrections = std::vector<std::string>{};  // empty list: null, not []
  EXPECT_TRUE(dictation_complete_payload(s, t0)["vocabCorrections"].is_null());
  // A completion time before the capture start gives a duration of 0, not -1.
  EXPECT_EQ(dictation_complete_payload(s, t0 - 1s)["duration"], 0);
}

TEST(SessionMetrics, AbortedSessionHasOnlyDurationAndId) {
  const auto p = dictation_complete_payload(aborted_session("abcdefgh-2", t0), t0 + 2500ms);
  // The same 32 keys as in the full payload: an aborted session keeps its unused keys with null
  // values instead of dropping them.
  ASSERT_EQ(p.size(), 32u);
  for (const auto& [key, value] : p.items()) {
    if (key == "text")
      EXPECT_EQ(value, "");
    else if (key == "wordCount")
      EXPECT_EQ(value, 0);
    else if (key == "duration")
      EXPECT_EQ(value, 2);
    else if (key == "aborted")
      EXPECT_EQ(value, true);
    else if (key == "sessionId")
      EXPECT_EQ(value, "abcdefgh-2");
    else
      EXPECT_TRUE(value.is_null()) << key;
  }
}

class AbortedTest : public test::ShellFixtureTest {};

TEST_F(AbortedTest, FlagOrSameIdMeansAborted) {
  EXPECT_FALSE(is_session_aborted(*state_, "s1"));
  // A stored id aborts that one session and leaves s1 alone; the flag set further down applies
  // whatever the id.
  quillo::test::dictation_fixture(*state_).aborted_session_id.set("s2");
  EXPECT_FALSE(is_session_aborted(*state_, "s1"));
  EXPECT_TRUE(is_session_aborted(*state_, "s2"));
  quillo::test::dictation_fixture(*state_).abort_requested = true;
  EXPECT_TRUE(is_session_aborted(*state_, "s1"));

  emit_dictation_complete(app(), aborted_session("s1", runtime::now()));
  ASSERT_EQ(events_named("dictation-complete").size(), 1u);
  // The compared prefix stops before the duration, which depends on when the event is sent.
  EXPECT_TRUE(events_named("dictation-complete")[0].starts_with(R"({"text":"","wordCount":0,)"));
}

}  // namespace
}  // namespace quillo::dictation

// The end of a background session: the hand-off to the output worker, the speech connection
// closed, the rate-limit hold, the slot released, the usage report, a stale capture stopped, the
// session recording, the session's figures and the idle state.
#include <fmt/core.h>

#include "app/audio_cue_commands.hpp"
#include "dictation/bg_session.hpp"
#include "dictation/bg_session_parts.hpp"
#include "dictation/dictation.hpp"
#include "dictation/engine.hpp"
#include "dictation/errors.hpp"
#include "dictation/injection_request.hpp"
#include "dictation/session_metrics.hpp"
#include "dictation/usage_report.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "platform/shell.hpp"
#include "runtime/waits.hpp"
#include "tray/tray_anim.hpp"

namespace quillo::dictation::detail {

using namespace std::chrono_literals;

namespace {

// The three waits below alone can add up to 10 s (5 + 2 + 3), and the speech slot stays taken
// through all of them, so raising a limit delays the next dictation too.
constexpr auto ack_limit = 5s;
constexpr auto close_limit = 2s;
constexpr auto rate_limit_hold = 3s;

// Puts the text on the insertion queue and waits up to 5 s for the worker's answer.
runtime::Task<std::optional<InjectionAck>> hand_off(app::AppState& state, const DictationSession& session,
                                                    const StreamedSession& run,
                                                    const TranscribedSession& done,
                                                    runtime::TimePoint handoff_at) {
  // The sending half travels inside the request and the receiving half stays here, so the answer
  // to this text cannot be mistaken for that of another session.
  auto [ack, on_ack] = runtime::oneshot<InjectionAck>();
  InjectionRequest request{
      .ack = std::move(ack),
      .text = done.settled.text,
      .target_process_name = session.target_process_name,
      .session_id = session.session_id,
      .cursor = session.cursor,
      .stopped_at = run.stopped_at,
      .force_endpoint_at = done.force_endpoint_at,
      .final_at = done.final_at,
      .handoff_at = handoff_at,
  };
  runtime::Sender<InjectionRequest> queue = state.output_queue();
  // Whether the queue took the request is not acted on here; the wait for the answer below decides
  // the outcome.
  [[maybe_unused]] const bool queued = co_await queue.send(std::move(request));
  // Two layers: the outer value is missing after the time limit, the inner one when the sending
  // half went away unanswered. That is why a real answer is read with two dereferences.
  auto answer = co_await runtime::timeout(ack_limit, on_ack.wait());
  std::optional<InjectionAck> received;
  if (!answer) {
    log::warn(log_target, "{} Inject ack timed out (5s)", run.prefix);
  } else if (!*answer) {
    log::warn(log_target, "{} Inject ack channel dropped", run.prefix);
  } else {
    received = std::move(**answer);
  }
  // Set whatever came of the insertion, so the text can still be had after a time-out or a dropped
  // channel.
  engine_of(state).last_result.set(done.settled.text);
  co_return received;
}

// The capture of this session, when it still runs and no newer dictation owns it: halted now, its
// device stopped on the blocking pool.
void stop_stale_capture(const platform::AppHandle& app, app::AppState& state, std::string_view session_id) {
  // Carried out of the callback so that the warning is logged after the state is let go.
  bool stopped = false;
  engine_of(state).dictation_state.with([&](const DictationState& now) {
    // The ownership test and the stop share one `with` call, so the stop acts on the state just
    // tested. If session A ends while B is recording, the ids differ and the capture, now B's,
    // keeps running.
    if (now.is_idle() || (now.is_recording() && now.session_id == session_id)) {
      stopped = state.captures.stop(audio::CaptureSlot::dictation, app->runtime());
    }
  });
  if (stopped) log::warn(log_target, "bg_session end: audio capture still active \u2014 force-stopping");
}

runtime::Task<void> save_session_recording(app::AppState& state, DictationSession& session,
                                           const std::string& prefix) {
  const RecordingSaveLines lines{
      .target = log_target,
      .timed_out = fmt::format("{} Ring buffer snapshot timed out", prefix),
      .dropped = fmt::format("{} Ring buffer channel dropped before snapshot", prefix),
      .empty = fmt::format("{} Ring buffer empty \u2014 no audio to save", prefix),
  };
  co_await save_recording(state, session.ring_snapshot_request, session.ring_snapshot_slot,
                          session.session_id, session.sample_rate, lines);
}

// The stage times are the gaps between consecutive points. With the stop at 0 ms, the endpoint at
// 40, the final at 290 and the hand-off at 350, they are 40, 250 and 60 ms. A point that was never
// reached is passed on as an empty optional.
SessionMetrics session_figures(const DictationSession& session, const StreamedSession& run,
                               const TranscribedSession& done, std::optional<runtime::TimePoint> handoff_at,
                               const std::optional<InjectionAck>& ack) {
  SessionMetrics metrics;
  metrics.stop_to_endpoint_ms = elapsed_ms(run.stopped_at, done.force_endpoint_at);
  metrics.endpoint_to_final_ms = elapsed_ms(done.force_endpoint_at, done.final_at);
  metrics.pipeline_ms = elapsed_ms(done.final_at, handoff_at);
  // Without an answer (nothing handed off, time-out or dropped channel) the insertion fields keep
  // their defaults instead of reading as a failed insertion.
  if (ack) {
    metrics.inject_duration_ms = ack->inject_duration_ms;
    metrics.inject_succeeded = ack->success;
    metrics.inject_error = ack->error;
    metrics.paste_keys = ack->paste_keys;
  }
  // Works from the metrics filled so far, so it has to come after the stage and insertion times.
  // The token and connection times are set later and are not part of what it sees.
  metrics.total_ms = total_latency_ms(metrics);
  metrics.token_fetch_ms = run.token_fetch_ms;
  metrics.ws_connect_ms = run.connect_ms;
  fill_levels(metrics, session.level_sum->load(), session.level_ticks->load(), session.level_peak->load());
  // A turn's confidence is the mean confidence of its words.
  std::vector<TurnConfidence> turns;
  done.collection->turns.with([&](const std::vector<stt::TurnMeta>& kept) {
    for (const stt::TurnMeta& turn : kept) turns.push_back({turn.avg_word_confidence, turn.word_count});
  });
  fill_confidence(metrics, turns);
  metrics.language = session.language;
  metrics.route = done.settled.source;
  metrics.reasons = done.settled.reasons;
  metrics.context_term_count = static_cast<std::uint32_t>(session.context.context_terms.size());
  metrics.complexity_score = done.settled.score;
  metrics.cursor_at_field_start = session.cursor.cursor_at_field_start;
  metrics.cursor_has_selection = session.cursor.has_selection;
  metrics.cursor_field_empty = session.cursor.cursor_field_empty;
  return metrics;
}

// The speech connection's tasks once the close is signalled: aborted when they did not end on
// their own within 2 s.
void end_connection_tasks(stt::SttConnection& connection, const std::string& prefix, bool closed) {
  // `closed` is true only when both tasks ended in time. On a time-out it is unknown which one
  // hangs, so both are aborted.
  if (closed) {
    log::info(log_target, "{} WS tasks closed gracefully", prefix);
  } else {
    log::warn(log_target, "{} WS tasks didn't close in 2s, aborting", prefix);
    connection.sender_task.abort();
    connection.receiver_task.abort();
  }
}

// The usage report, sent in the background when someone is signed in.
void spawn_usage_report(const platform::AppHandle& app, app::AppState& state, const DictationSession& session,
                        const StreamedSession& run, const TranscribedSession& done,
                        std::optional<std::uint64_t> billed_ms) {
  // The service's own figure wins: 12500 ms becomes 12.5 s. Otherwise the time since the capture
  // started is used, which also includes the wait for the transcript.
  const double audio_seconds = billed_ms ? static_cast<double>(*billed_ms) / 1000.0 : done.elapsed_seconds;
  // Read at the end of the session, so someone who signed out during the dictation causes no
  // report.
  const std::optional<std::string> jwt = state.account.jwt();
  if (!jwt) return;
  // `session_duration_ms` stays empty when the service gave no figure, while `audio_seconds` is
  // filled either way; the two together show whether the seconds were billed or measured here.
  UsageReport report{
      .session_id = session.session_id,
      .word_count = done.settled.word_count,
      .audio_seconds = audio_seconds,
      .provider = run.provider,
      .session_duration_ms = billed_ms,
      .speech_model = session.speech_model,
      .process_name = session.target_process_name.empty()
                          ? std::nullopt
                          : std::optional<std::string>(session.target_process_name),
      .language = session.language,
      .corrected_words = done.vocab_corrections,
  };
  // The report's log lines put the id's first 8 characters in brackets themselves.
  app->runtime().spawn(
      report_usage(app, state.api_url, *jwt, session.session_id.substr(0, 8), std::move(report)));
}

// Called for aborted and empty sessions as well, with the `aborted` flag telling them apart. The
// text of an aborted session is what was collected, without the local passes.
void emit_completed(const platform::AppHandle& app, const DictationSession& session,
                    const StreamedSession& run, const TranscribedSession& done,
                    std::optional<runtime::TimePoint> handoff_at, const std::optional<InjectionAck>& ack) {
  CompletedSession completed{
      .text = done.settled.text,
      .word_count = done.settled.word_count,
      .capture_started_at = session.capture_started_at,
      .aborted = done.aborted,
      .session_id = session.session_id,
      .mic_name = session.mic_name,
      .mic_type = session.mic_type,
      .sample_rate = session.sample_rate,
      .vocab_corrections = done.vocab_corrections,
      .metrics = session_figures(session, run, done, handoff_at, ack),
  };
  emit_dictation_complete(app, completed);
}

// Idle again, unless a newer dictation has started meanwhile.
void show_idle_unless_newer(const platform::AppHandle& app, app::AppState& state,
                            const DictationSession& session) {
  // The same ownership test as for the stale capture: with another id recording, both the shown
  // state and the tray icon belong to that dictation and are left alone.
  const DictationState now = engine_of(state).dictation_state.get();
  if (now.is_idle() || (now.is_recording() && now.session_id == session.session_id)) {
    transition(app, Shown::idle);
    tray::reset_tray_icon(app);
  }
}

void log_done(const std::string& prefix, const TranscribedSession& done,
              std::optional<std::uint64_t> billed_ms) {
  if (billed_ms) {
    log::info(log_target, "{} Done: {} words, {:.1f}s (AAI billed: {:.1f}s)", prefix, done.settled.word_count,
              done.elapsed_seconds, static_cast<double>(*billed_ms) / 1000.0);
  } else {
    log::info(log_target, "{} Done: {} words, {:.1f}s", prefix, done.settled.word_count,
              done.elapsed_seconds);
  }
}

}  // namespace

// Takes `run` by value and so owns the slot and the connection to the end; `session` is only
// referenced and must outlive this task. `run.connection` must hold a connection, since it is
// dereferenced without a check.
runtime::Task<void> transcribe_and_finish(platform::AppHandle app, DictationSession& session,
                                          std::string window_title, StreamedSession run,
                                          runtime::RandomSource random) {
  app::AppState& state = state_of(app);
  const TranscribedSession done = co_await transcribe(app, session, window_title, run, std::move(random));
  const std::string& prefix = run.prefix;

  std::optional<runtime::TimePoint> handoff_at;
  std::optional<InjectionAck> ack;
  // When skipped, `handoff_at` and `ack` stay empty, which the figures show as a session without
  // an insertion, and the last result keeps its earlier text.
  if (!done.settled.text.empty() && !done.aborted) {
    // Taken before the request is queued, so time spent in the queue does not count towards the
    // pipeline figure.
    handoff_at = runtime::now();
    ack = co_await hand_off(state, session, run, done, *handoff_at);
  }

  stt::SttConnection& connection = *run.connection;
  (void)std::move(connection.close_signal).send();
  // The close signal has to go out before this join, which waits for the very tasks the signal
  // tells to finish.
  const bool closed = static_cast<bool>(co_await runtime::timeout(
      close_limit, runtime::join_both(connection.sender_task, connection.receiver_task)));
  end_connection_tasks(connection, prefix, closed);

  // After a rate limit the slot stays taken a while, so the next session does not hit it again.
  if (done.result == CollectionResult::rate_limit) {
    log::warn(log_target, "{} Rate limit hit \u2014 waiting 3s before next session", prefix);
    // The sleep comes before the permit is reset; the other way round a new session could connect
    // during the hold.
    co_await runtime::sleep_for(rate_limit_hold);
    report_error(app, "Speech service rate limit \u2014 please wait a moment");
  }
  // Not released earlier, so that the next session connects only after this connection is down.
  // From here on a newer dictation may be running, which is why the steps below check who owns the
  // capture and the shown state.
  run.permit.reset();

  // Empty when collection ended before the closing figures came, as after the early return on
  // quiet or the transcript time limit.
  const std::optional<std::uint64_t> billed_ms = done.collection->billed_duration_ms.get();
  spawn_usage_report(app, state, session, run, done, billed_ms);

  stop_stale_capture(app, state, session.session_id);
  // Awaited, so the completion event below goes out only once the attempt to save the recording is
  // over.
  co_await save_session_recording(state, session, prefix);

  emit_completed(app, session, run, done, handoff_at, ack);
  show_idle_unless_newer(app, state, session);
  log_done(prefix, done, billed_ms);
}

}  // namespace quillo::dictation::detail

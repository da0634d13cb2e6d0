// The end of a background session against the doubles: the hand-off to an output worker played by
// the test, the close, the rate-limit hold, the usage report, the stale capture, the recording,
// `dictation-complete` and the idle state.
#include <gmock/gmock.h>

#include <mutex>

#include "bg_session_fixture.hpp"
#include "support/captures_fixture.hpp"
#include "support/dictation_fixture.hpp"
#include "support/eventually.hpp"

namespace quillo::dictation::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The text goes into the JSON as it stands, with no escaping, so it must hold no quotes or
// backslashes. Both flags are true, which makes the turn a finished one.
std::string turn_message(std::string_view text) {
  return fmt::format(R"({{"type":"Turn","end_of_turn":true,"turn_is_formatted":true,"transcript":"{}"}})",
                     text);
}
// The two durations differ on purpose of the check: the "AAI billed: 2.5s" in the Done line can
// only come from `session_duration_seconds`.
const std::string termination =
    R"({"type":"Termination","audio_duration_seconds":1,"session_duration_seconds":2.5})";

// The turn goes out at once; the termination waits for the session's own "Terminate" and a further
// 100 ms. With an empty text no turn is sent, so the session hears nothing yet still gets an
// orderly close.
SpeechScript speaking(std::string_view text) {
  SpeechScript script;
  if (!text.empty()) script.send_text(turn_message(text));
  return script.wait_for_text("Terminate").delay(100ms).send_text(termination);
}

// The request the worker took, written on the run time and read by the test thread (a late
// answer may still be on its way when the session has ended).
struct SeenRequest {
  // Guards `request`, since a worker with a long delay can still write it while the test thread
  // takes it out.
  std::mutex mutex;
  std::optional<InjectionRequest> request;
};

// The output worker's part: takes one request and answers it after `delay`.
runtime::Task<void> answer_one(runtime::Receiver<InjectionRequest>& queue, runtime::Duration delay,
                               std::shared_ptr<SeenRequest> seen) {
  // An empty result means that the queue gave no request; `seen` then stays empty, which the tests
  // read as "nothing was handed on".
  auto request = co_await queue.recv();
  if (!request) co_return;
  co_await runtime::sleep_for(delay);
  // Taken out before the request moves into `seen`; otherwise the sender would go along with it
  // and could not be used below.
  auto ack = std::move(request->ack);
  {
    // The request is stored before the acknowledgement is sent, so a session that got its answer
    // has left the request readable for the test. The inner block frees the lock before the send.
    std::lock_guard lock(seen->mutex);
    seen->request = std::move(*request);
  }
  // The result of the send is ignored because the session may have stopped waiting. The 12 and the
  // key names come back as `injectDurationMs` and `pasteKeys` in the dictation-complete payload.
  if (ack) [[maybe_unused]]
    bool sent = std::move(*ack).send(InjectionAck{std::nullopt, 12, true, "Ctrl+Shift+V"});
}

// The ring buffer's part: the recorded audio, once asked.
runtime::Task<void> answer_ring(runtime::WatchReceiver<bool> request,
                                runtime::OneshotSender<RingSnapshot> reply, RingSnapshot audio) {
  // If `changed()` gives false, the reply is dropped unsent with the task.
  if (co_await request.changed()) [[maybe_unused]]
    bool sent = std::move(reply).send(std::move(audio));
}

// Plays the session's partners as tasks on the same run time. Each run spawns a worker that takes
// one request; a run that hands nothing on leaves its worker waiting on `queue_`. In a test with
// several runs, such a leftover worker could take a later run's request and store it where nobody
// looks.
class FinishTest : public SessionTest {
 protected:
  struct Outcome {
    std::optional<InjectionRequest> request;
    std::string complete;  // the dictation-complete payload
  };
  // One whole session that hears `text`; the worker answers after `ack_delay`; `during` runs
  // on the test thread once the speech double saw the first audio.
  Outcome run_session(std::string_view text, runtime::Duration ack_delay = 0ms,
                      std::function<void(DictationSession&)> adjust = nullptr) {
    serve_token();
    // The speech double's chooser keeps a reference to `ends`, so it has to outlive the session;
    // the wait in `finish` sees to that. `make_session` must also fill it before the session
    // starts, as the chooser raises `ends.stop`.
    SessionEnds ends;
    stop_at_first_frame(ends, speaking(text));
    DictationSession session = make_session(ends);
    session.target_process_name = "notepad";
    session.cursor.cursor_at_field_start = true;
    // Runs after the defaults above, so it can override them, and before the session is moved into
    // its task.
    if (adjust) adjust(session);
    auto seen = std::make_shared<SeenRequest>();
    rt_->spawn(answer_one(*queue_, ack_delay, seen));
    // A snapshot of 3200 zeros is silent but not empty, so there is audio to save. The rate-limit
    // test passes an empty one and gets the "no audio" line instead.
    rt_->spawn(
        answer_ring(std::move(*ends.ring_request), std::move(*ends.ring_reply), RingSnapshot(3200, 0)));
    auto handle = start(std::move(session));
    finish(handle);
    Outcome outcome;
    {
      std::lock_guard lock(seen->mutex);
      outcome.request = std::move(seen->request);
    }
    const auto complete = payloads("dictation-complete");
    // An EXPECT, as ASSERT needs a function that returns void. The emptiness check below therefore
    // still has to guard `back()`.
    EXPECT_EQ(complete.size(), 1u);
    if (!complete.empty()) outcome.complete = complete.back();
    return outcome;
  }
  // Waits (real time) for the detached usage report. The report's task holds the shell until its
  // request is answered: once nothing else holds the shell, an extra report is counted too.
  std::vector<RecordedRequest> usage_reports(std::size_t expected) {
    (void)quillo::test::eventually([&] { return web_.requests("POST", "/usage/report").size() >= expected; });
    // A count of 1 leaves only the fixture's own `shell_`. With `expected` 0 the first wait ends
    // at once, and this one alone gives a wrongly sent report the time to arrive.
    EXPECT_TRUE(quillo::test::eventually([&] { return shell_.use_count() == 1; }))
        << "a task holds the shell";
    return web_.requests("POST", "/usage/report");
  }
};

TEST_F(FinishTest, ASessionHandsItsTextOnAndReportsItsEnd) {
  log::Capture logs;
  const Outcome outcome = run_session("Hello world.");

  ASSERT_TRUE(outcome.request.has_value());
  EXPECT_EQ(outcome.request->text, "Hello world.");
  EXPECT_EQ(outcome.request->session_id, "1765870000123456789");
  EXPECT_EQ(outcome.request->target_process_name, "notepad");
  EXPECT_TRUE(outcome.request->cursor.cursor_at_field_start);
  EXPECT_TRUE(outcome.request->handoff_at.has_value());
  EXPECT_TRUE(outcome.request->force_endpoint_at.has_value());
  EXPECT_EQ(state_->dictation.last_result(), "Hello world.");
  // The tag in the log lines is the first eight characters of the session id: 1765870000123456789
  // gives 17658700.
  EXPECT_EQ(logs.count("[17658700] WS tasks closed gracefully"), 1u);
  EXPECT_THAT(outcome.complete, HasSubstr(R"("text":"Hello world.","wordCount":2)"));
  EXPECT_THAT(outcome.complete, HasSubstr(R"("injectDurationMs":12)"));
  EXPECT_THAT(outcome.complete, HasSubstr(R"("pasteKeys":"Ctrl+Shift+V")"));
  EXPECT_THAT(outcome.complete, HasSubstr(R"("aborted":false)"));
  EXPECT_THAT(outcome.complete, HasSubstr(R"("formatRoute":"deterministic")"));
  // Exactly one idle event: a second one from another path through the end would fail here too.
  EXPECT_EQ(payloads("dictation-state"), std::vector<std::string>{"\"idle\""});
  EXPECT_EQ(state_->session_audio_files.list().size(), 1u);
  EXPECT_EQ(state_->ws_semaphore->available(), 1u);
  // The elapsed time in the middle of the Done line is not fixed, so only its start and its end
  // are compared.
  bool done_logged = false;
  for (const auto& record : logs.records()) {
    done_logged = done_logged || (record.message.starts_with("[17658700] Done: 2 words, ") &&
                                  record.message.ends_with("s (AAI billed: 2.5s)"));
  }
  EXPECT_TRUE(done_logged);
  const auto reports = usage_reports(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(reports[0].body, HasSubstr(R"("word_count":2)"));
  EXPECT_EQ(reports[0].header("Authorization"), "Bearer jwt-1");
}

TEST_F(FinishTest, WithoutTextOrWhenAbortedNothingIsHandedOnButTheEndStillComes) {
  struct Row {
    const char* name;
    const char* text;
    bool abort;
    const char* words;  // the usage report's count: an aborted session keeps what it heard
  };
  for (const Row& row : {Row{"nothing heard", "", false, R"("word_count":0)"},
                         Row{"aborted during processing", "Hello.", true, R"("word_count":1)"}}) {
    SCOPED_TRACE(row.name);
    // Both rows share one fixture, so events and requests of the first must not count for the
    // second.
    forget_events();
    web_.clear_requests();
    // A marker value: if either row stored its own result, even an empty one, "earlier" would be
    // gone.
    quillo::test::dictation_fixture(*state_).last_result.set("earlier");
    // The abort comes once the session took its stop time, so after the check at the stop.
    quillo::test::dictation_fixture(*state_).recording_stopped_at.set(rt_->now());
    std::jthread aborter;
    if (row.abort) {
      // Polls until the session has cleared the stop time set above, then marks it aborted. The
      // stop token ends the poll when the jthread is destroyed, so a session that never takes the
      // time cannot hang the test.
      aborter = std::jthread([this](std::stop_token stop) {
        (void)quillo::test::eventually(
            [&] { return stop.stop_requested() || !state_->dictation.recording_stopped_at(); });
        quillo::test::dictation_fixture(*state_).aborted_session_id.set("1765870000123456789");
      });
    }
    log::Capture logs;
    const Outcome outcome = run_session(row.text);
    EXPECT_FALSE(outcome.request.has_value());
    EXPECT_EQ(state_->dictation.last_result(), "earlier");
    EXPECT_EQ(payloads("dictation-state"), std::vector<std::string>{"\"idle\""});
    EXPECT_THAT(outcome.complete, HasSubstr(R"("injectDurationMs":null)"));
    EXPECT_THAT(outcome.complete, HasSubstr(row.abort ? R"("aborted":true)" : R"("aborted":false)"));
    EXPECT_EQ(logs.count("[17658700] Aborted during processing"), row.abort ? 1u : 0u);
    const auto reports = usage_reports(1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_THAT(reports[0].body, HasSubstr(row.words));
    // Each run uses the same session id, so a mark left behind would abort the next one.
    quillo::test::dictation_fixture(*state_).aborted_session_id.set(std::nullopt);
  }
}

TEST_F(FinishTest, ALateAcknowledgementIsNotWaitedForBeyond5Seconds) {
  log::Capture logs;
  // The worker answers after 6 s, one second past the limit. The run time's clock is virtual, so
  // the test need not last that long.
  const Outcome outcome = run_session("Hello world.", 6s);
  EXPECT_EQ(logs.count("[17658700] Inject ack timed out (5s)"), 1u);
  EXPECT_THAT(outcome.complete, HasSubstr(R"("injectDurationMs":null)"));
  EXPECT_THAT(outcome.complete, HasSubstr(R"("injectSucceeded":null)"));
  // The result is kept although no acknowledgement came in time.
  EXPECT_EQ(state_->dictation.last_result(), "Hello world.");
}

TEST_F(FinishTest, ANewerDictationKeepsItsStateAndNoUsageReportWithoutSignIn) {
  const std::string newer = "1765870009999999999";
  // The admission check runs while the session connects, after it has fetched its token with the
  // old sign-in. Both changes are thus in place before the session's end looks at them.
  speech_.set_admission_check([this, newer](const std::string&) {
    quillo::test::dictation_fixture(*state_).dictation_state.set(DictationState::recording(newer));
    state_->account.replace_jwt(std::nullopt, app::SpeechTokenCache::keep);  // signed out meanwhile
    return SpeechDouble::Admission::accept;
  });
  run_session("Hello world.");
  EXPECT_THAT(payloads("dictation-state"), IsEmpty());
  EXPECT_EQ(state_->dictation.dictation_state(), DictationState::recording(newer));
  EXPECT_THAT(usage_reports(0), IsEmpty());
}

// The state at the session's end decides: idle or this session's own id means that the capture was
// left over, while another id or a start under way means that it belongs to someone else.
TEST_F(FinishTest, AStaleCaptureIsStoppedUnlessANewerDictationOwnsIt) {
  struct Row {
    const char* name;
    DictationState state;
    bool stopped;
  };
  const Row rows[] = {
      {"idle", DictationState::idle(), true},
      {"own recording", DictationState::recording("1765870000123456789"), true},
      {"a newer recording", DictationState::recording("1765870009999999999"), false},
      {"another start", DictationState::starting(), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto [live, live_rx] = runtime::channel<audio::AudioChunk>(1024);
    audio::AudioCapture capture(state_->captures.input_level());
    ASSERT_TRUE(capture.start(std::nullopt, std::move(live)));
    quillo::test::hold_capture(state_->captures, audio::CaptureSlot::dictation, std::move(capture));
    // The state is set during the connection, so that the end of the session finds it. `row` is
    // held by reference, which works because `rows` outlives the run.
    speech_.set_admission_check([this, &row](const std::string&) {
      quillo::test::dictation_fixture(*state_).dictation_state.set(row.state);
      return SpeechDouble::Admission::accept;
    });
    log::Capture logs;
    run_session("");
    EXPECT_EQ(logs.count("bg_session end: audio capture still active \u2014 force-stopping"),
              row.stopped ? 1u : 0u);
    EXPECT_EQ(state_->captures.holds(audio::CaptureSlot::dictation), !row.stopped);
    // The streams add up over the rows; the last one is the capture opened in this row.
    EXPECT_EQ(host_->streams().back().stopped(), row.stopped);
    // `run_session` expects exactly one dictation-complete, so this row's event must be out of the
    // count before the next run.
    forget_events();
    (void)quillo::test::take_capture(state_->captures, audio::CaptureSlot::dictation);
  }
}

// The speech-service slot and whether the user was told yet, sampled every 50 ms of the
// session's clock until the user is told or `done` is set.
struct SlotSample {
  runtime::TimePoint at;
  std::size_t available;
  bool told;
};
runtime::Task<void> sample_slot(std::shared_ptr<app::AppState> state,
                                std::shared_ptr<platform::fake::FakeShell> shell,
                                std::shared_ptr<std::vector<SlotSample>> samples,
                                std::shared_ptr<std::atomic<bool>> done) {
  // `done` covers a session that ends without an error event; without it the sampler would run on
  // for good.
  while (!done->load()) {
    const auto events = shell->events();
    const bool told =
        std::any_of(events.begin(), events.end(), [](const auto& e) { return e.event == "dictation-error"; });
    // Stored before the return, so the last sample is the one with `told` set; the test starts its
    // search from there.
    samples->push_back({runtime::now(), state->ws_semaphore->available(), told});
    if (told) co_return;
    co_await runtime::sleep_for(50ms);
  }
}

TEST_F(FinishTest, ARateLimitHoldsTheSlot3SecondsThenTellsTheUser) {
  serve_token();
  SessionEnds ends;
  // The error comes in place of a turn, as the answer to the first audio frame, which also raises
  // the stop.
  stop_at_first_frame(ends, SpeechScript().send_text(R"({"error":"Too many concurrent sessions"})"));
  log::Capture logs;
  const runtime::TimePoint began = rt_->now();
  DictationSession session = make_session(ends);
  rt_->spawn(answer_ring(std::move(*ends.ring_request), std::move(*ends.ring_reply), RingSnapshot()));
  auto samples = std::make_shared<std::vector<SlotSample>>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Started before the session, so the samples also cover the time before the slot is taken.
  auto sampler = rt_->spawn(sample_slot(state_, shell_, samples, done));
  auto handle = start(std::move(session));
  finish(handle);
  done->store(true);
  finish(sampler);

  // Until the user is told, the slot was taken for the whole 3 s hold before it.
  ASSERT_FALSE(samples->empty());
  ASSERT_TRUE(samples->back().told);
  // Walks back from the told sample over the unbroken run of untold samples with no free slot, and
  // ends on the earliest of them.
  auto held_from = samples->end() - 1;
  while (held_from != samples->begin() && !(held_from - 1)->told && (held_from - 1)->available == 0)
    --held_from;
  // Shows that at least one such sample exists, and so that `end() - 2` below is valid.
  ASSERT_NE(held_from, samples->end() - 1);
  // Compares the first and the last sample of the hold. Each may miss its edge by up to one 50 ms
  // step, so a 3000 ms hold shows as at least 2900 ms.
  EXPECT_GE((samples->end() - 2)->at - held_from->at, 2900ms);
  EXPECT_EQ(logs.count("[17658700] Rate limit hit \u2014 waiting 3s before next session"), 1u);
  EXPECT_EQ(payloads("dictation-error"),
            std::vector<std::string>{"\"Speech service rate limit \u2014 please wait a moment\""});
  EXPECT_GE(rt_->now() - began, 3s);
  EXPECT_EQ(logs.count("[17658700] Ring buffer empty \u2014 no audio to save"), 1u);
  EXPECT_EQ(state_->ws_semaphore->available(), 1u);
}

}  // namespace
}  // namespace quillo::dictation::test

// The reservation, stop_recording, the resets, the abort and the state command, and the target
// of a dictation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dictation/dictation.hpp"
#include "engine_fixture.hpp"
#include "ipc/command_table.hpp"
#include "log/log.hpp"
#include "runtime/stop_signal.hpp"
#include "support/dictation_fixture.hpp"
#include "support/eventually.hpp"

namespace quillo::dictation::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Tokens count up from 1, and both take and clear act only if their token is the one pending. A
// late call for an older press can therefore not disturb a newer one.
TEST_F(EngineTest, ReservationTokensTakeAndClear) {
  EXPECT_EQ(reserve_push_to_talk_start(*state), 1u);
  EXPECT_EQ(reserve_push_to_talk_start(*state), 2u) << "a new press replaces the first";
  EXPECT_EQ(take_push_to_talk_reservation(*state, 1), ReservationTake::missing);
  clear_push_to_talk_reservation(*state, 1);
  EXPECT_EQ(state->dictation.push_to_talk_reservation(), (PushToTalkReservation{2, false}))
      << "the newer one stays";

  stop_recording(app());  // a release marks whatever is pending
  // The release did not remove the reservation, it only marked it; the take removes it and reports
  // the mark.
  EXPECT_EQ(take_push_to_talk_reservation(*state, 2), ReservationTake::taken_canceled);
  EXPECT_EQ(state->dictation.push_to_talk_reservation(), std::nullopt);

  const auto three = reserve_push_to_talk_start(*state);
  EXPECT_EQ(take_push_to_talk_reservation(*state, three), ReservationTake::taken);
  // A reservation can be taken once: the first take emptied the slot, so the same token is now
  // missing.
  EXPECT_EQ(take_push_to_talk_reservation(*state, three), ReservationTake::missing);
  const auto four = reserve_push_to_talk_start(*state);
  clear_push_to_talk_reservation(*state, four);
  EXPECT_EQ(state->dictation.push_to_talk_reservation(), std::nullopt);
}

// Of the three states only recording leads to "processing" and the stop cue, and it leaves the
// tray alone. A start under way is undone to "idle", and an idle state sends an event only if a
// press was pending. Stop signal, capture and release time are handled alike in all cases.
TEST_F(EngineTest, StopRecordingOverEveryState) {
  struct Case {
    const char* name;
    DictationState before;
    bool reservation;
    std::vector<std::string> events;
    std::size_t cues;
    bool tray_reset;
  };
  const std::vector<Case> cases = {
      {"recording", DictationState::recording("1765850000000000000"), false, {"processing"}, 1, false},
      {"recording, reservation",
       DictationState::recording("1765850000000000000"),
       true,
       {"processing"},
       1,
       false},
      {"starting", DictationState::starting(), false, {"idle"}, 0, true},
      {"starting, reservation", DictationState::starting(), true, {"idle"}, 0, true},
      {"idle", DictationState::idle(), false, {}, 0, true},
      {"idle, reservation", DictationState::idle(), true, {"idle"}, 0, true},
  };
  // The cue count is not cleared with the shell's records, so the expected total grows over the
  // rounds: 1, then 2, and it stays at 2 for the states without a cue.
  std::size_t cues_before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shell->clear_records();
    quillo::test::dictation_fixture(*state).dictation_state.set(c.before);
    // A new signal for each round, because one raised in the round before would make the check
    // pass by itself.
    auto [stop, on_stop] = runtime::stop_signal();
    quillo::test::dictation_fixture(*state).recording_stop.set(std::move(stop));
    // Only the states other than idle get a capture, which is why the log is expected to report
    // one stopped capture for them and none for idle.
    if (!c.before.is_idle()) store_running_capture();
    if (c.reservation) reserve_push_to_talk_start(*state);
    const auto generation = state->captures.prewarm_generation();
    const auto t0 = rt->now();

    // Created anew in each round, so that the count of stopped captures covers this round alone.
    log::Capture logs;
    stop_recording(app());

    EXPECT_TRUE(state->dictation.dictation_state().is_idle());
    EXPECT_EQ(states(), c.events);
    EXPECT_TRUE(on_stop.raised());
    EXPECT_FALSE(state->dictation.has_recording_stop());
    EXPECT_FALSE(capture_stored());
    // The device stops on the blocking pool, after the call.
    EXPECT_TRUE(quillo::test::eventually(
        [&] { return logs.count("Audio capture stopped") == (c.before.is_idle() ? 0u : 1u); }));
    EXPECT_GE(state->dictation.recording_stopped_at().value_or(runtime::TimePoint{}), t0);
    EXPECT_EQ(state->captures.prewarm_generation(), generation + (c.reservation ? 1 : 0))
        << "pre-warm cancelled";
    // The reservation stays in place with its mark, so that a start which comes later and takes it
    // learns of the release.
    if (c.reservation) {
      EXPECT_TRUE(state->dictation.push_to_talk_reservation()->canceled);
    }
    // The stop does not remove the reservation, so it is cleared by hand, or the next round would
    // begin with a pending press.
    quillo::test::dictation_fixture(*state).push_to_talk_reservation.set(std::nullopt);
    EXPECT_EQ(tray_was_reset(), c.tray_reset);
    EXPECT_EQ(cues_played(cues_before + c.cues), cues_before + c.cues) << "the stop cue plays once";
    cues_before += c.cues;
  }
  // The host keeps the streams of all rounds. Each one must really end, not just be dropped from
  // the state, and as that happens off this thread the check waits for it.
  for (const auto& stream : host->streams())
    EXPECT_TRUE(quillo::test::eventually([&] { return stream.stopped(); }));
}

// The capture is halted before the state changes: what the microphone gave before the stop is
// kept, nothing it gives from then on reaches the channel, which ends; the device stops later.
TEST_F(EngineTest, TheCaptureDeliversNothingOnceTheStateChanges) {
  // All 160 samples carry the same value, so the first sample of a received chunk tells which push
  // it came from.
  const auto buffer = [](std::int16_t value) { return std::vector<std::int16_t>(160, value); };
  for (const DictationState& before :
       {DictationState::recording("1765850000000000000"), DictationState::starting()}) {
    SCOPED_TRACE(before.name());
    shell->clear_records();
    quillo::test::dictation_fixture(*state).dictation_state.set(before);
    store_running_capture();
    auto stream = host->streams().back();
    stream.push(buffer(1000));
    // The first buffer must have been handed over before the stop, or its absence from the channel
    // would prove nothing.
    ASSERT_TRUE(stream.wait_delivered());
    // The state event goes out while the state lock is held, right after the state was set.
    std::vector<std::string> seen;
    // Pushes more audio at the first moment the new state can be seen. If the capture were halted
    // only after the state change, a 2000 would reach the channel here.
    shell->on_emit = [&](std::string_view event, std::string_view payload) {
      if (event != "dictation-state") return;
      seen.push_back(std::string(payload));
      stream.push(buffer(2000));
      (void)stream.wait_delivered();
    };
    stop_recording(app());
    // The callback refers to locals of this round, so it has to go before they do.
    shell->on_emit = nullptr;
    EXPECT_THAT(seen, ElementsAre(before.is_recording() ? R"("processing")" : R"("idle")"));
    EXPECT_TRUE(quillo::test::eventually([&] { return stream.stopped(); }));
    std::vector<std::int16_t> received;
    // Reads until nothing more comes, which happens once the channel has ended; the 5 s bound
    // keeps a channel left open from blocking the test for good.
    while (auto chunk = live_receivers.back().recv_blocking(std::chrono::seconds(5)))
      received.push_back(chunk->sample(0));
    EXPECT_THAT(received, ElementsAre(1000)) << "the channel ends after the chunk from before the stop";
  }
  // The count covers both rounds: the stopped recording plays the cue, the undone start does not.
  EXPECT_EQ(cues_played(1), 1u);
}

// The first stop takes the recording path and does not reset the tray. The second finds the state
// idle, so it adds no event and no cue, but it sets the release time again and resets the tray.
TEST_F(EngineTest, TwoStopsInARowAreHarmless) {
  quillo::test::dictation_fixture(*state).dictation_state.set(
      DictationState::recording("1765850000000000000"));
  store_running_capture();
  stop_recording(app());
  const auto first = state->dictation.recording_stopped_at();
  ASSERT_TRUE(tray_was_reset() == false);
  // Moves the clock forward, because two stops at the same instant would have equal times and fail
  // the strict comparison below.
  rt->block_on(runtime::sleep_for(std::chrono::milliseconds(5)));
  stop_recording(app());
  EXPECT_THAT(states(), ElementsAre("processing"));
  EXPECT_GT(state->dictation.recording_stopped_at(), first) << "the release time is set again";
  EXPECT_TRUE(tray_was_reset());
  EXPECT_EQ(cues_played(1), 1u);
}

// While recording, the state still holds the session id, so the abort can store it besides raising
// the flag. It ends the recording through the normal stop, hence "processing" before "idle".
TEST_F(EngineTest, AbortWhileRecordingMarksThatSession) {
  const std::string id = "1765850000000000001";
  quillo::test::dictation_fixture(*state).dictation_state.set(DictationState::recording(id));
  store_running_capture();
  abort_dictation_processing(app());
  EXPECT_EQ(state->dictation.aborted_session_id(), id);
  EXPECT_TRUE(state->dictation.abort_requested());
  EXPECT_TRUE(state->dictation.dictation_state().is_idle());
  EXPECT_THAT(states(), ElementsAre("processing", "idle"));
  EXPECT_TRUE(is_session_aborted(*state, id));
}

TEST_F(EngineTest, AbortWhileAnEarlierSessionProcessesSetsOnlyTheFlag) {
  quillo::test::dictation_fixture(*state).aborted_session_id.set("1765850000000000001");
  // After a recording has stopped the state is idle and no longer names a session, so the abort
  // has no id to store and relies on the flag.
  quillo::test::dictation_fixture(*state).dictation_state.set(DictationState::idle());
  abort_dictation_processing(app());
  EXPECT_EQ(state->dictation.aborted_session_id(), "1765850000000000001") << "no id stored, the old one kept";
  EXPECT_TRUE(state->dictation.abort_requested());
  EXPECT_TRUE(is_session_aborted(*state, "1765850000000000009")) << "the flag covers the finishing session";
  EXPECT_THAT(states(), ElementsAre("idle"));

  // Without the flag only the stored id counts, so a different session is no longer taken for
  // aborted.
  quillo::test::dictation_fixture(*state).abort_requested.store(false);
  EXPECT_TRUE(is_session_aborted(*state, "1765850000000000001"));
  EXPECT_FALSE(is_session_aborted(*state, "1765850000000000009"));
}

// A reset while idle still releases both held hotkeys, sends "idle" and resets the tray. It warns
// about a stale capture only when one is stored, which the two halves of the test compare.
TEST_F(EngineTest, ResetWhileIdleSendsIdleAndStopsAStaleCapture) {
  state->hotkeys.mark_pressed(hotkeys::HeldAction::dictation);
  state->hotkeys.mark_pressed(hotkeys::HeldAction::command);
  quillo::test::dictation_fixture(*state).abort_requested.store(true);
  log::Capture logs;
  cleanup_and_reset(app());
  EXPECT_THAT(states(), ElementsAre("idle"));
  EXPECT_TRUE(tray_was_reset());
  EXPECT_FALSE(state->hotkeys.is_pressed(hotkeys::HeldAction::dictation));
  EXPECT_FALSE(state->hotkeys.is_pressed(hotkeys::HeldAction::command));
  EXPECT_TRUE(state->dictation.abort_requested()) << "an abort mark is cleared only for a running dictation";
  EXPECT_EQ(logs.count_containing("stale audio capture"), 0u);

  store_running_capture();
  // The forced reset logs its reason and then cleans up in the same way, now with a capture left
  // behind. The records are not cleared in between, so two "idle" events are expected at the end.
  force_dictation_reset(app(), "stale Windows hotkey press");
  EXPECT_TRUE(logs.contains(log::Level::warn, "Forcing dictation reset: stale Windows hotkey press"));
  EXPECT_TRUE(logs.contains(log::Level::warn, "cleanup_and_reset: stopping stale audio capture while Idle"));
  EXPECT_FALSE(capture_stored());
  EXPECT_THAT(states(), ElementsAre("idle", "idle"));
}

// A reset differs from a stop: it goes straight to "idle", without "processing" and without the
// stop cue. It also clears both abort marks, which a reset while idle does not do for the flag.
TEST_F(EngineTest, ResetWhileRecordingRaisesTheStopAndClearsTheAbortMarks) {
  quillo::test::dictation_fixture(*state).dictation_state.set(
      DictationState::recording("1765850000000000002"));
  auto [stop, on_stop] = runtime::stop_signal();
  quillo::test::dictation_fixture(*state).recording_stop.set(std::move(stop));
  store_running_capture();
  quillo::test::dictation_fixture(*state).abort_requested.store(true);
  quillo::test::dictation_fixture(*state).aborted_session_id.set("1765850000000000002");
  cleanup_and_reset(app());
  EXPECT_TRUE(on_stop.raised());
  EXPECT_FALSE(capture_stored());
  EXPECT_FALSE(state->dictation.abort_requested());
  EXPECT_EQ(state->dictation.aborted_session_id(), std::nullopt);
  EXPECT_TRUE(state->dictation.dictation_state().is_idle());
  EXPECT_THAT(states(), ElementsAre("idle"));
  EXPECT_TRUE(tray_was_reset());
  EXPECT_EQ(cues_played(0), 0u);
}

TEST_F(EngineTest, AbortStartToIdleUndoesOnlyStarting) {
  for (const DictationState& before : {DictationState::starting(), DictationState::idle(),
                                       DictationState::recording("1765850000000000003")}) {
    SCOPED_TRACE(std::string(before.name()));
    shell->clear_records();
    quillo::test::dictation_fixture(*state).dictation_state.set(before);
    auto [stop, on_stop] = runtime::stop_signal();
    quillo::test::dictation_fixture(*state).recording_stop.set(std::move(stop));
    store_running_capture();
    // The host also keeps the streams of earlier rounds, so the index of this round's stream is
    // remembered for the check at the end.
    const std::size_t stream = host->streams().size() - 1;
    abort_start_to_idle(app());
    // Only Starting is undone. A recording state stays as it is, although the "idle" event below
    // is sent in all three rounds.
    EXPECT_EQ(state->dictation.dictation_state(), before.is_starting() ? DictationState::idle() : before);
    EXPECT_THAT(states(), ElementsAre("idle"));
    EXPECT_TRUE(tray_was_reset());
    // The start's stop signal is raised and its capture stopped, whatever the state was.
    EXPECT_TRUE(on_stop.raised());
    EXPECT_FALSE(state->dictation.has_recording_stop());
    EXPECT_FALSE(capture_stored());
    EXPECT_TRUE(quillo::test::eventually([&] { return host->streams()[stream].stopped(); }));
  }
}

// Reading the state sends no event, so the two events checked at the end come from the stop and
// the abort.
TEST_F(EngineTest, DictationCommandsThroughTheDispatcher) {
  const auto call = [&](const char* command) { return shell->invoke(command, json::OrderedJson::object()); };
  for (const auto& [s, name] : {std::pair{DictationState::idle(), "idle"},
                                {DictationState::starting(), "starting"},
                                {DictationState::recording("1765850000000000004"), "recording"}}) {
    quillo::test::dictation_fixture(*state).dictation_state.set(s);
    EXPECT_EQ(call("get_dictation_state"), json::OrderedJson(name));
  }
  // The loop's last round left the state at recording, so this stops a dictation in progress and
  // accounts for "processing". The abort then finds it idle and adds "idle".
  EXPECT_EQ(call("stop_dictation"), json::OrderedJson(nullptr));
  EXPECT_TRUE(state->dictation.dictation_state().is_idle());
  EXPECT_EQ(call("abort_dictation_processing"), json::OrderedJson(nullptr));
  EXPECT_TRUE(state->dictation.abort_requested());
  EXPECT_THAT(states(), ElementsAre("processing", "idle"));
}

// An id is 19 decimal digits without a leading zero, the form the fixed ids in these tests have.
// Its log prefix is the first eight digits in brackets, so 1765850000000000001 becomes [17658500].
TEST_F(EngineTest, SessionIdsAndTheirPrefix) {
  const std::string id = make_session_id();
  EXPECT_EQ(id.size(), 19u);
  EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_NE(id[0], '0');
  EXPECT_EQ(session_prefix(id), "[" + id.substr(0, 8) + "]");
}

// Builds a window that is accepted as a target unless a case spoils it. A nullopt path stands for
// a process whose path could not be read.
platform::ForegroundInfo window(std::u16string title, std::optional<std::u16string> path) {
  platform::ForegroundInfo info;
  info.title = std::move(title);
  info.process_path = std::move(path);
  info.process_id = 4242;
  info.rect = platform::ScreenRect{0, 0, 800, 600};
  return info;
}

TEST_F(EngineTest, ForegroundTargetNamesAndRefusals) {
  struct Case {
    const char* name;
    // Holds three kinds of answer: an error if the query failed, an empty optional if no window is
    // in front, and otherwise the window.
    std::expected<std::optional<platform::ForegroundInfo>, std::string> answer;
    std::optional<DictationTarget> target;
  };
  // Differs from a good window in the missing rectangle alone, so the refusal can have no other
  // cause.
  auto no_rect = window(u"Doc", u"C:\\x\\app.exe");
  no_rect.rect.reset();
  // Only the file name counts, and only its last dot cuts: C:\a.b\my.app.exe gives "my.app".
  // U+0130 lower-cases to two code points, i and U+0307, which a one-to-one mapping could not
  // produce. Half a surrogate pair has no valid UTF-8 form: in the path it costs just the name, in
  // the title the whole target.
  const std::vector<Case> cases = {
      {"extension cut, lower-cased", window(u"Report - Word", u"C:\\Program Files\\Office\\WINWORD.EXE"),
       DictationTarget{"winword", "Report - Word", 4242}},
      {"leading dot only stays whole", window(u"t", u"/home/u/.hidden"),
       DictationTarget{".hidden", "t", 4242}},
      {"last dot cuts", window(u"t", u"C:\\a.b\\my.app.exe"), DictationTarget{"my.app", "t", 4242}},
      {"full lower-case mapping", window(u"t", u"C:\\\u0130X.exe"), DictationTarget{"i\u0307x", "t", 4242}},
      {"unreadable path keeps the title", window(u"Notes", std::nullopt), DictationTarget{"", "Notes", 4242}},
      {"invalid path text gives an empty name", window(u"Notes", std::u16string(u"C:\\") + char16_t(0xDC00)),
       DictationTarget{"", "Notes", 4242}},
      {"title over 254 units is cut", window(std::u16string(300, u'a'), u"x.exe"),
       DictationTarget{"x", std::string(254, 'a'), 4242}},
      {"no foreground window", std::optional<platform::ForegroundInfo>{}, std::nullopt},
      {"query failure", std::unexpected(std::string("access denied")), std::nullopt},
      {"unreadable rectangle", no_rect, std::nullopt},
      {"unpaired surrogate in the title", window(std::u16string(u"a") + char16_t(0xD800), u"x.exe"),
       std::nullopt},
      {"empty name and title", window(u"", std::nullopt), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Tests the outer level only: an empty optional is still an answer and is passed on as one,
    // while an error makes the query itself fail.
    if (c.answer) {
      foreground->set_current(*c.answer);
    } else {
      foreground->fail_current(c.answer.error());
    }
    // A refusal is an empty target, whatever its cause: the failed query and the missing window
    // look the same to the caller.
    EXPECT_EQ(capture_foreground_target(), c.target);
  }
}

}  // namespace
}  // namespace quillo::dictation::test

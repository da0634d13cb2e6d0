// The Vaver Avor state: every transition as one table, stale sessions, the stop and abort paths
// with their cues and events, the state names and the page commands.
#include <gtest/gtest.h>

#include <functional>

#include "app/app_state.hpp"
#include "audio/audio.hpp"
#include "command_fixture.hpp"
#include "log/log.hpp"
#include "platform/fake/scripted_audio.hpp"
#include "runtime/stop_signal.hpp"
#include "support/captures_fixture.hpp"
#include "support/dictation_fixture.hpp"
#include "support/eventually.hpp"

namespace quillo::command_mode::test {
namespace {

using Kind = CommandState::Kind;

// Lets a test set any state directly and put a stop signal and a held capture beside it, so each
// operation can be checked without running a whole session.
class CommandStateTest : public CommandTest {
 public:
  // A stop signal in command_stop; the receiver tells whether it was raised.
  runtime::StopSignalReceiver arm_stop() {
    // The sending half moves into the state, so from here on only the code under test can raise or
    // drop it.
    auto [tx, rx] = runtime::stop_signal();
    quillo::test::command_fixture(*state).command_stop.set(std::move(tx));
    return rx;
  }
  // Puts a real capture object on the simulated host into the command slot, which makes its
  // release visible through holds().
  void hold_capture() {
    quillo::test::hold_capture(state->captures, audio::CaptureSlot::command,
                               audio::AudioCapture(state->captures.input_level(), host));
  }
  std::shared_ptr<platform::fake::ScriptedAudioHost> host =
      std::make_shared<platform::fake::ScriptedAudioHost>();
};

// Each row starts from a fixed state, runs one operation and compares everything it may touch:
// state, events, session number and stop signal.
TEST_F(CommandStateTest, TransitionTable) {
  struct Row {
    const char* name;
    CommandState from;
    bool dictating;
    // The operation with the session number the current Vaver Avor holds (the counter's value).
    std::function<void(CommandStateTest&, std::uint64_t seq)> op;
    CommandState to;
    std::vector<std::string> events;
    // How far the session number moves: 1 for a claim, a forced reset and an abort that takes
    // effect, 0 otherwise. Moving it makes a session that is still running stale, so its late
    // results are ignored.
    int seq_moves;
    bool stop_left;  // command_stop still holds the (unraised) signal
  };
  const std::string idle_event = "command-state \"idle\"";
  // Claiming, entering recording and entering processing send no event themselves; the operations
  // that go back to idle do. A normal end keeps the number, as no work is left that would have to
  // be made stale.
  const Row rows[] = {
      {"claim from idle",
       CommandState::idle,
       false,
       [](auto& t, auto seq) {
         auto claimed = claim_command_state(*t.state);
         EXPECT_EQ(claimed, seq + 1);
       },
       CommandState::copying,
       {},
       1,
       true},
      {"claim while active",
       CommandState::processing,
       false,
       [](auto& t, auto) {
         EXPECT_EQ(claim_command_state(*t.state),
                   std::unexpected(std::string("Vaver Avor is already active")));
       },
       CommandState::processing,
       {},
       0,
       true},
      {"claim while dictating",
       CommandState::idle,
       true,
       [](auto& t, auto) {
         EXPECT_EQ(claim_command_state(*t.state),
                   std::unexpected(std::string("Cannot use Vaver Avor while dictating")));
       },
       CommandState::idle,
       {},
       0,
       true},
      {"selection accepted",
       CommandState::copying,
       false,
       [](auto& t, auto seq) { EXPECT_TRUE(enter_recording(*t.state, seq, "sel")); },
       CommandState::recording_with("sel"),
       {},
       0,
       true},
      {"instruction assembled",
       CommandState::recording_with("sel"),
       false,
       [](auto& t, auto seq) { EXPECT_TRUE(enter_processing(*t.state, seq)); },
       CommandState::processing,
       {},
       0,
       true},
      {"session end",
       CommandState::processing,
       false,
       [](auto& t, auto seq) { EXPECT_TRUE(end_if_current(t.app(), seq)); },
       CommandState::idle,
       {idle_event},
       0,
       false},
      {"start failure reset",
       CommandState::recording_with("sel"),
       false,
       [](auto& t, auto) { reset_command_to_idle(t.app(), std::nullopt); },
       CommandState::idle,
       {idle_event},
       0,
       false},
      {"abort while processing",
       CommandState::processing,
       false,
       [](auto& t, auto) { abort_command_processing(t.app()); },
       CommandState::idle,
       {idle_event},
       1,
       false},
      {"abort while recording",
       CommandState::recording_with("sel"),
       false,
       [](auto& t, auto) { abort_command_processing(t.app()); },
       CommandState::recording_with("sel"),
       {},
       0,
       true},
      {"forced reset",
       CommandState::recording_with("sel"),
       false,
       [](auto& t, auto) { force_reset_command(t.app(), "stale press"); },
       CommandState::idle,
       {idle_event},
       1,
       false},
      // A session made stale by a newer start touches nothing of the newer one.
      {"stale end",
       CommandState::recording_with("newer"),
       false,
       [](auto& t, auto seq) { EXPECT_FALSE(end_if_current(t.app(), seq - 1)); },
       CommandState::recording_with("newer"),
       {},
       0,
       true},
      {"stale recording",
       CommandState::copying,
       false,
       [](auto& t, auto seq) { EXPECT_FALSE(enter_recording(*t.state, seq - 1, "old")); },
       CommandState::copying,
       {},
       0,
       true},
      {"stale processing",
       CommandState::recording_with("newer"),
       false,
       [](auto& t, auto seq) { EXPECT_FALSE(enter_processing(*t.state, seq - 1)); },
       CommandState::recording_with("newer"),
       {},
       0,
       true},
  };
  for (const Row& row : rows) {
    shell->clear_records();
    // The counter and the number passed to op are both 7, so seq is the current session and seq -
    // 1, which is 6, an old one. A claim gives 8.
    quillo::test::command_fixture(*state).command_session_seq.store(7);
    quillo::test::command_fixture(*state).command_state.set(row.from);
    quillo::test::dictation_fixture(*state).dictation_state.set(
        row.dictating ? dictation::DictationState::recording("d") : dictation::DictationState::idle());
    // Armed anew for each row, because several operations take the signal out of the state.
    auto stop = arm_stop();
    row.op(*this, 7);
    EXPECT_EQ(state->command.command_state(), row.to) << row.name;
    EXPECT_EQ(events(), row.events) << row.name;
    EXPECT_EQ(state->command.command_session_seq(), 7u + row.seq_moves) << row.name;
    EXPECT_EQ(state->command.has_command_stop(), row.stop_left) << row.name;
    // Checked only where the signal must stay. Where it is taken out, the operations differ: a
    // forced reset raises it and an abort drops it, as the tests below show.
    EXPECT_FALSE(stop.raised() && row.stop_left) << row.name;
  }
}

// A forced reset has to clean up after a session that may still be running, so besides the state
// it stops the listener and frees the capture slot for the next start.
TEST_F(CommandStateTest, ForcedResetRaisesTheStopAndReleasesTheCapture) {
  quillo::test::command_fixture(*state).command_state.set(CommandState::recording_with("sel"));
  auto stop = arm_stop();
  hold_capture();
  log::Capture logs;
  force_reset_command(app(), "left over");
  EXPECT_TRUE(stop.raised());
  EXPECT_FALSE(state->captures.holds(audio::CaptureSlot::command));
  EXPECT_EQ(logs.count("Forcing Vaver Avor reset: left over"), 1u);
}

// Stopping always raises and removes the signal, releases the capture and clears the hotkey flag,
// in whatever state it is called. Only the cue depends on the state.
TEST_F(CommandStateTest, StopRecordingPlaysTheCueOnlyWhileRecording) {
  struct Row {
    CommandState state;
    int cues;
  };
  const Row rows[] = {{CommandState::copying, 0},
                      {CommandState::recording_with("sel"), 1},
                      {CommandState::idle, 0},
                      {CommandState::processing, 0}};
  for (const Row& row : rows) {
    shell->clear_records();
    // Set back for each row, so that the one cue of the recording row is not counted again in the
    // rows after it.
    desk.stop_cues = 0;
    quillo::test::command_fixture(*state).command_state.set(row.state);
    state->hotkeys.mark_pressed(hotkeys::HeldAction::command);
    auto stop = arm_stop();
    hold_capture();
    stop_command_recording(app());
    // The cue starts from the run time, after the call.
    EXPECT_TRUE(quillo::test::eventually([&] { return desk.stop_cues.load() == row.cues; }))
        << row.state.name();
    // Stopping does not change the state and sends no event. Moving on to processing or idle is
    // left to the session that sees the signal.
    EXPECT_EQ(state->command.command_state(), row.state) << row.state.name();
    EXPECT_TRUE(events().empty()) << row.state.name();
    EXPECT_TRUE(stop.raised()) << row.state.name();
    EXPECT_FALSE(state->command.has_command_stop());
    EXPECT_FALSE(state->captures.holds(audio::CaptureSlot::command));
    EXPECT_FALSE(state->hotkeys.is_pressed(hotkeys::HeldAction::command));
  }
  // With no Vaver Avor at all: only the flag.
  shell->clear_records();
  // The signal and the capture are already gone from the last row, so this also shows that
  // stopping twice does no harm.
  stop_command(app());
  EXPECT_TRUE(events().empty());
}

// In processing an abort ends the session at once, and its answer, arriving later with the old
// number, is stale. In the other states it changes neither the state nor the session number.
TEST_F(CommandStateTest, AbortOnlyAbandonsProcessing) {
  quillo::test::command_fixture(*state).command_state.set(CommandState::processing);
  quillo::test::command_fixture(*state).command_session_seq.store(3);
  auto stop = arm_stop();
  hold_capture();
  abort_command_processing(app());
  // From 3 to 4: the session that holds 3 is no longer the current one.
  EXPECT_EQ(state->command.command_session_seq(), 4u);
  EXPECT_EQ(events(), std::vector<std::string>{"command-state \"idle\""});
  EXPECT_EQ(desk.stop_cues.load(), 1);
  EXPECT_FALSE(stop.raised());  // dropped, not raised
  EXPECT_FALSE(state->captures.holds(audio::CaptureSlot::command));

  // Here the abort only clears the hotkey flag. Keeping the number at 4 matters, since a recording
  // made stale could no longer finish.
  for (const CommandState& other : {CommandState::recording_with("sel"), CommandState::copying}) {
    shell->clear_records();
    quillo::test::command_fixture(*state).command_state.set(other);
    state->hotkeys.mark_pressed(hotkeys::HeldAction::command);
    abort_command_processing(app());
    EXPECT_EQ(state->command.command_state(), other);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(state->command.command_session_seq(), 4u);
    EXPECT_FALSE(state->hotkeys.is_pressed(hotkeys::HeldAction::command));
  }
  // Still the single cue of the first abort: none was added for recording or copying.
  EXPECT_EQ(desk.stop_cues.load(), 1);
}

// The page gets just the name; the selected text that a recording state carries is not part of it.
TEST_F(CommandStateTest, StateNames) {
  const std::pair<CommandState, const char*> rows[] = {{CommandState::idle, "idle"},
                                                       {CommandState::copying, "copying"},
                                                       {CommandState::recording_with("x"), "recording"},
                                                       {CommandState::processing, "processing"}};
  for (const auto& [value, name] : rows) {
    quillo::test::command_fixture(*state).command_state.set(value);
    EXPECT_EQ(get_command_state(*state), name);
  }
}

// A reset that is given saved text writes it over the copied selection, so the user finds the
// clipboard as it was before the command.
TEST_F(CommandStateTest, ResetPutsTheSavedClipboardBackAndSessionIdsAreNanoseconds) {
  desk.clipboard->copy_text("copied selection");
  quillo::test::command_fixture(*state).command_state.set(CommandState::copying);
  reset_command_to_idle(app(), std::string("user text"));
  EXPECT_EQ(desk.clipboard->text(), "user text");
  EXPECT_EQ(get_command_state(*state), "idle");

  // The conversion is implicit only where the system clock counts in nanoseconds or finer, so this
  // line would not compile on a library with a coarser clock.
  const auto at = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'700'000'000'123'456'789));
  // The id is the full nanosecond count since the epoch: the seconds 1700000000 followed directly
  // by the fraction 123456789.
  EXPECT_EQ(make_session_id(at), "cmd-1700000000123456789");
}

}  // namespace
}  // namespace quillo::command_mode::test

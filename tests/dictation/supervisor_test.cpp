// The session supervisor: the end-of-session state rule, the failed session's report and the
// token pre-fetch that follows every session.
#include <gmock/gmock.h>

#include <stdexcept>

#include "bg_session_fixture.hpp"
#include "dictation/supervisor.hpp"
#include "platform/shell.hpp"
#include "support/dictation_fixture.hpp"
#include "support/eventually.hpp"
#include "tray/tray_anim.hpp"

namespace quillo::dictation::test {
namespace {

using ::testing::IsEmpty;

// Runs the supervisor to its end on the fixture's runtime, then inspects the state, events, tray
// and log it left behind. The token pre-fetch can finish after that run returns, so its log line
// has to be waited for.
class SupervisorTest : public SessionTest {
 protected:
  // Waits (real time) for a log line holding `fragment`.
  static bool wait_for_line(const log::Capture& logs, std::string_view fragment) {
    return quillo::test::eventually([&] { return logs.count_containing(fragment) > 0; }, 20s);
  }
  // Runs the queued main-thread work first, since a tray change may still be waiting there, then
  // compares the icon's pixels with a freshly rendered idle icon.
  bool tray_was_reset() {
    shell_->run_main_thread_work();
    const auto built = shell_->tray();
    return built && built->icon.rgba == tray::render_tray_icon(tray::tray_idle_shape);
  }
};

TEST_F(SupervisorTest, ATokenFailureWhileTheKeyIsHeldEndsInAForcedReset) {
  // The 500 meets the session's own token request; the pre-fetch after the session has to get the
  // served token, as the last two checks require.
  web_.fault("POST", "/stt/token", Answer::json(500, R"({"error":"Service down"})"));
  serve_token();
  SessionEnds ends;
  DictationSession session = make_session(ends);
  // The state must carry this session's own id, or the supervisor would take the recording for
  // another's and leave it. The id is read here because the session is moved away below.
  quillo::test::dictation_fixture(*state_).dictation_state.set(DictationState::recording(session.session_id));
  log::Capture logs;
  rt_->block_on(supervise_bg_session(std::move(session)));

  EXPECT_TRUE(
      logs.contains(log::Level::warn, "Forcing dictation reset: bg_session exited with non-idle state"));
  EXPECT_TRUE(state_->dictation.dictation_state().is_idle());
  EXPECT_EQ(payloads("dictation-error"),
            std::vector<std::string>{"\"Connection failed \u2014 please try again\""});
  ASSERT_TRUE(wait_for_line(logs, "Prefetched STT token (dictation-session-end)"));
  EXPECT_TRUE(state_->account.cached_stt_token().has_value());
}

// Suspends before throwing, so the exception comes out of a resumed task and not out of its first
// step.
runtime::Task<void> failing_session() {
  co_await runtime::sleep_for(10ms);
  throw std::runtime_error("boom");
}
runtime::Task<void> quiet_session() { co_return; }

TEST_F(SupervisorTest, TheStateRuleAfterAnySessionFailedOrNot) {
  struct Row {
    const char* name;
    DictationState state;
    bool fails;
    // The payloads of the dictation-state events, as JSON text in order; empty means the
    // supervisor must send none.
    std::vector<std::string> states;
    bool forced;
  };
  // The forced reset depends on this id: recording(own) is reset to idle, while a recording with
  // another id, or a starting state, stays as it is even though the session has ended.
  const std::string own = "1765870000123456789";
  const Row rows[] = {
      {"idle, session threw", DictationState::idle(), true, {"\"idle\""}, false},
      {"idle", DictationState::idle(), false, {"\"idle\""}, false},
      {"another dictation starting", DictationState::starting(), false, {}, false},
      {"own recording, session threw", DictationState::recording(own), true, {"\"idle\""}, true},
      {"a newer recording", DictationState::recording("1765870009999999999"), true, {}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    forget_events();
    shell_->run_main_thread_work();
    // Blanks the icon so that an idle icon found later can only come from this row. The
    // main-thread work is drained before it, or a reset left from the previous row could run
    // afterwards and pass for this one's.
    ASSERT_TRUE(shell_->set_tray_icon(tray::tray_id, platform::RgbaImage{}).has_value());
    quillo::test::dictation_fixture(*state_).dictation_state.set(row.state);
    log::Capture logs;
    rt_->block_on(supervise_session_task(shell_, own, row.fails ? failing_session() : quiet_session()));

    EXPECT_EQ(logs.contains(log::Level::error, "bg_session panicked: boom"), row.fails);
    EXPECT_EQ(payloads("dictation-state"), row.states);
    EXPECT_EQ(logs.count("Forcing dictation reset: bg_session exited with non-idle state"),
              row.forced ? 1u : 0u);
    EXPECT_EQ(state_->dictation.dictation_state(), row.forced ? DictationState::idle() : row.state);
    if (row.state.is_idle()) {
      EXPECT_TRUE(tray_was_reset());
    }
    // Ends the row only once its pre-fetch has logged, so a late line can't land in the next row's
    // capture. The fragment names just the reason, so the wording before it doesn't matter.
    ASSERT_TRUE(wait_for_line(logs, "(dictation-session-end)"));
  }
}

}  // namespace
}  // namespace quillo::dictation::test

// The dictation start on the scripted microphone and the virtual clock: its events, guards,
// reservation outcomes, capture failure, pre-warm take-over, target and style.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "app/audio_commands.hpp"
#include "dictation/dictation.hpp"
#include "dictation/session.hpp"
#include "engine_fixture.hpp"
#include "log/log.hpp"
#include "platform/accessibility.hpp"
#include "platform/shell.hpp"
#include "support/captures_fixture.hpp"
#include "support/dictation_fixture.hpp"
#include "support/eventually.hpp"
#include "support/pulse_fixture.hpp"
#include "support/web_double.hpp"

namespace quillo::dictation::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Adds a web service and a signed-in account to the engine fixture, so that a start gets past its
// access token check and stays in recording.
struct StartTest : EngineTest {
  // The session after a start waits for its speech token, which never comes, so the recording
  // lasts until the test stops it (a refused token would end it at once, racing the checks).
  std::optional<quillo::test::WebDouble> web{std::in_place};
  // The order matters: the service's answer and address are in place before the base SetUp runs,
  // and the access token is set after it, on the state the fixture then holds.
  void SetUp() override {
    web->set_default(quillo::test::Answer::never());
    api_url = web->base_url();
    EngineTest::SetUp();
    state->account.replace_jwt("access", app::SpeechTokenCache::keep);
  }
  // The session still waiting for its token ends with the run time, before the service goes.
  void TearDown() override {
    EngineTest::TearDown();
    web.reset();
  }
  // Waits (real time) for the start that a toggle runs as a task of its own to reach recording.
  bool recording_soon() {
    // The 20 s are only a ceiling. The wait ends as soon as the state is recording, and a timeout
    // comes back as false for the caller to check.
    return quillo::test::eventually([&] { return state->dictation.dictation_state().is_recording(); }, 20s);
  }
  // Runs the start to its end before returning, so a test can check its effects at once. A nullopt
  // token stands for a start without a push-to-talk reservation.
  StartResult run_start(std::optional<std::uint64_t> token, bool hands_free = false) {
    return rt->block_on(start(app(), token, hands_free));
  }
  // Event names in order, with the state payloads spelled out.
  std::vector<std::string> event_trail() const {
    std::vector<std::string> out;
    for (const EmittedEvent& e : shell->events()) {
      // Level ticks come at the meter's own pace and would make the order of the trail
      // unpredictable.
      if (e.event == "audio-level") continue;
      // A state payload is a JSON string with its quotes: "recording" is 11 characters long, and
      // substr(1, 9) leaves the bare word.
      out.push_back(e.event == "dictation-state" ? e.payload.substr(1, e.payload.size() - 2) : e.event);
    }
    return out;
  }
  // The sleep keeps the run time going for 100 ms of its own clock, so that tasks woken by the
  // stop get their turn before the next round begins.
  void end_dictation() {
    stop_recording(app());
    rt->block_on(runtime::sleep_for(100ms));
  }
};

TEST_F(StartTest, AStartSendsItsEventsInOrderAndTheMatchedStyle) {
  // Events and style must be the same with context awareness on and off: matching a style does not
  // depend on that setting.
  for (bool awareness : {true, false}) {
    SCOPED_TRACE(awareness);
    shell->clear_records();
    state->settings.set_context_awareness(awareness);
    state->account.set_writing_styles({account::WritingStyle{
        .id = 1, .app_name = "Slack", .app_matchers = {"slack"}, .icon = "chat", .preset = "casual"}});
    // The style can only match through the process path, since the title "general" does not
    // contain "slack".
    platform::ForegroundInfo info;
    info.title = u"general";
    info.process_path = u"C:\\Apps\\Slack.exe";
    info.process_id = 77;
    info.rect = platform::ScreenRect{0, 0, 10, 10};
    foreground->set_current(info);
    ASSERT_TRUE(run_start(std::nullopt));
    // The level meter runs on from here (its ticks and silence warning are tested on their own).
    auto trail = event_trail();
    // Keeps at most the first four events. The min matters because resize would otherwise pad a
    // shorter trail with empty names and blur the failure message.
    trail.resize(std::min<std::size_t>(trail.size(), 4));
    EXPECT_THAT(trail, ElementsAre("starting", "effective-mic", "recording", "style-active"));
    EXPECT_EQ(payloads("style-active").at(0), R"({"appName":"Slack","icon":"chat","preset":"casual"})");
    EXPECT_TRUE(state->dictation.dictation_state().is_recording());
    EXPECT_TRUE(capture_stored());
    end_dictation();
    EXPECT_TRUE(state->dictation.dictation_state().is_idle());
  }
}

// Runs each guard with and without a push-to-talk token. A refusal returns its text and sends no
// state event; with a token it also removes the reservation and cancels the pre-warm, while
// without one both are left as they were.
TEST_F(StartTest, GuardsRefuseWithTheirTextsAndOnlyATokenCleansUp) {
  struct Case {
    const char* name;
    // Called again in each round, because the resets at the end of a round undo what it set up.
    std::function<void()> arrange;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"update", [&] { state->update.mark_in_progress(); }, "Update in progress \u2014 please wait"},
      {"mic check", [&] { (void)state->captures.begin_mic_check(); },
       "Stop microphone check before starting dictation."},
      {"vaver avor",
       [&] {
         quillo::test::command_fixture(*state).command_state.set(command_mode::CommandState::recording);
       },
       "Cannot dictate while Vaver Avor is active"},
      {"recording",
       [&] {
         quillo::test::dictation_fixture(*state).dictation_state.set(
             DictationState::recording("1765850000000000005"));
       },
       "Already recording"},
  };
  for (const Case& c : cases) {
    for (bool with_token : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (with_token ? " with token" : " without token"));
      shell->clear_records();
      c.arrange();
      // Without a token the start leaves a pending press alone.
      const std::uint64_t pending = reserve_push_to_talk_start(*state);
      std::optional<std::uint64_t> token;
      if (with_token) token = pending;
      // Read before the start, since the check below is on the difference: one step for a start
      // with a token, none without.
      const auto generation = state->captures.prewarm_generation();
      const auto t0 = rt->now();
      const StartResult result = run_start(token);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.message);
      EXPECT_TRUE(states().empty()) << "no event on a refusal";
      // The reservation is made in both rounds, so it must be gone exactly when its token was
      // handed to the start.
      EXPECT_EQ(state->dictation.push_to_talk_reservation().has_value(), !with_token);
      EXPECT_EQ(state->captures.prewarm_generation(), generation + (with_token ? 1 : 0));
      // A recording in progress is not refused at once: the start first gives it 50 ms to end.
      // ReservationOutcomes uses that same window to change the state under a waiting start.
      if (c.message == "Already recording") {
        EXPECT_GE(rt->now() - t0, 50ms) << "it waited once";
      }
      // Undoes the setup of all the cases, whichever one ran, because the eight rounds share one
      // state and a leftover guard would refuse the next start with the wrong text.
      quillo::test::dictation_fixture(*state).push_to_talk_reservation.set(std::nullopt);
      state->update.clear_in_progress();
      state->captures.end_mic_check(*rt);
      quillo::test::command_fixture(*state).command_state.set(command_mode::CommandState::idle);
      quillo::test::dictation_fixture(*state).dictation_state.set(DictationState::idle());
    }
  }
}

TEST_F(StartTest, ReservationOutcomes) {
  // Two quick presses: the first start finds the second token and gives up.
  const auto first = reserve_push_to_talk_start(*state);
  const auto second = reserve_push_to_talk_start(*state);
  // Giving up is not an error: the result is a success although nothing was started, and an "idle"
  // event is still sent.
  ASSERT_TRUE(run_start(first));
  EXPECT_THAT(states(), ElementsAre("idle"));
  // The newer press must survive untouched and uncanceled, as its own start is still to come.
  EXPECT_EQ(state->dictation.push_to_talk_reservation(), (PushToTalkReservation{second, false}));

  // A release before the claim.
  shell->clear_records();
  // The release marks the second reservation as canceled and sends an "idle" of its own. The
  // records are cleared again after it, so that the "idle" checked below can only come from the
  // start.
  stop_recording(app());
  shell->clear_records();
  ASSERT_TRUE(run_start(second));
  EXPECT_THAT(states(), ElementsAre("idle"));
  EXPECT_EQ(state->dictation.push_to_talk_reservation(), std::nullopt);
  EXPECT_TRUE(state->dictation.dictation_state().is_idle());

  // A release after the claim, while the start waits its 50 ms: Starting is undone, "starting"
  // is never sent.
  shell->clear_records();
  // A recording state sends the start into its 50 ms wait, which gives the test a moment to act in
  // the middle of it.
  quillo::test::dictation_fixture(*state).dictation_state.set(
      DictationState::recording("1765850000000000006"));
  const auto third = reserve_push_to_talk_start(*state);
  // The coroutine takes the fixture and the token as parameters, which are kept in its frame;
  // captures would live in the lambda object instead.
  const StartResult result =
      rt->block_on([](EngineTest& t, std::uint64_t token) -> runtime::Task<StartResult> {
        // Spawned as a task of its own, so that this coroutine can change the state while the
        // start is waiting.
        auto started = t.rt->spawn(start(t.app(), token, false));
        // 10 ms fall well inside the 50 ms wait. The reservation must still be pending then,
        // because the code below dereferences it without a check.
        co_await runtime::sleep_for(10ms);
        // With the state idle the start goes on after its wait instead of refusing with "Already
        // recording"; the canceled mark then makes it back out.
        quillo::test::dictation_fixture(*t.state).dictation_state.set(DictationState::idle());
        quillo::test::dictation_fixture(*t.state).push_to_talk_reservation.with(
            [](auto& r) { r->canceled = true; });
        co_return (co_await started.join()).value();
      }(*this, third));
  ASSERT_TRUE(result);
  EXPECT_THAT(states(), ElementsAre("idle"));
  EXPECT_TRUE(state->dictation.dictation_state().is_idle());
  EXPECT_FALSE(state->dictation.has_recording_stop()) << "the stop was raised";
}

// The device offers a usable format and fails only when its stream starts, so "starting" has
// already gone out and must be followed by "idle".
TEST_F(StartTest, ACaptureFailureUndoesTheStartWithTheErrorCue) {
  ScriptedDevice broken;
  broken.name = "Broken Mic";
  broken.configs = {platform::InputConfigRange{1, 16000, 16000, platform::SampleFormat::i16}};
  broken.start_error = "device unplugged";
  host->set_default_input(host->add_device(broken));
  const StartResult result = run_start(std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), ::testing::HasSubstr("device unplugged"));
  EXPECT_THAT(states(), ElementsAre("starting", "idle"));
  EXPECT_TRUE(state->dictation.dictation_state().is_idle());
  EXPECT_EQ(cues_played(1), 1u) << "the error cue";

  // The toggle's caller reports it.
  shell->clear_records();
  log::Capture logs;
  // The broken microphone is still the default input. A direct start hands its error to the
  // caller, whereas the toggle's task has no caller waiting for one and therefore sends an event
  // and logs the failure.
  rt->block_on(toggle_start_task(app()));
  EXPECT_EQ(payloads("dictation-error").size(), 1u);
  EXPECT_EQ(logs.count_containing("Dictation start failed: "), 1u);
}

TEST_F(StartTest, PrewarmIsTakenOverOnlyFreshAndOnTheSameDevice) {
  struct Case {
    const char* name;
    std::chrono::milliseconds age;
    std::optional<std::string> device;
    const char* line;  // none: taken over
  };
  // The first two cases sit on either side of the age limit, 2000 ms being still accepted. The
  // third is fresh enough, so the device name alone decides it.
  const std::vector<Case> cases = {
      {"2000 ms is fresh", 2000ms, "Desk Mic", nullptr},
      {"2001 ms is stale", 2001ms, "Desk Mic", "Discarding stale pre-warm audio"},
      {"another device", 10ms, "USB Mic", "Pre-warm device mismatch, discarding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sending ends go to the capture and the receiving ends into the held pre-warm, so whoever
    // takes it over also gets the audio already queued.
    auto [live, live_rx] = runtime::channel<audio::AudioChunk>(1024);
    auto [ring, ring_rx] = runtime::channel<audio::AudioChunk>(1024);
    audio::AudioCapture capture(state->captures.input_level());
    ASSERT_TRUE(capture.start(std::nullopt, std::move(live), std::move(ring)));
    // Runs on the run time so that runtime::now() reads the virtual clock. That clock does not
    // move on before the start looks at the age, which makes an age of exactly 2000 ms testable.
    rt->block_on([](app::AppState& s, const Case& c, audio::AudioCapture capture, audio::ChunkReceiver live,
                    audio::ChunkReceiver ring) -> runtime::Task<void> {
      quillo::test::hold_prewarmed(
          s.captures, audio::PrewarmedAudio{runtime::now() - c.age, 16000, c.device, std::move(ring),
                                            std::move(live), std::move(capture)});
      co_return;
    }(*state, c, std::move(capture), std::move(live_rx), std::move(ring_rx)));
    // The pre-warm has already opened its own stream. Counting from here, one more stream means a
    // fresh capture and no change means a take-over.
    const std::size_t streams_before = host->streams().size();
    log::Capture logs;
    ASSERT_TRUE(run_start(std::nullopt));
    // Holds for a discarded pre-warm as well: the start empties the slot in either case.
    EXPECT_FALSE(state->captures.prewarm_held());
    if (c.line) {
      EXPECT_TRUE(logs.contains(log::Level::info, c.line));
      EXPECT_EQ(host->streams().size(), streams_before + 1) << "a fresh capture opened";
    } else {
      EXPECT_EQ(logs.count_containing("using pre-warmed audio (age=2000ms)"), 1u);
      EXPECT_EQ(host->streams().size(), streams_before);
    }
    end_dictation();
  }
}

// The pre-warm flag is raised and no task ever lowers it. The start must give up after 500 ms of
// virtual time and open its own capture instead of waiting for good.
TEST_F(StartTest, AStuckPrewarmFlagIsWaitedFor500Ms) {
  (void)state->captures.begin_prewarm();
  const auto t0 = rt->now();
  log::Capture logs;
  ASSERT_TRUE(run_start(std::nullopt));
  EXPECT_GE(rt->now() - t0, 500ms);
  EXPECT_EQ(logs.count_containing("waiting for pre-warm to finish"), 1u);
  EXPECT_EQ(logs.count_containing("starting fresh audio capture"), 1u);
  end_dictation();
}

TEST_F(StartTest, PreClickTargetOnlyAfterARecentClick) {
  platform::ForegroundInfo info;
  info.title = u"Inbox";
  info.process_path = u"C:\\x\\outlook.exe";
  info.rect = platform::ScreenRect{0, 0, 10, 10};
  foreground->set_current(info);
  // The limit is exclusive: a click 499 ms ago selects the stored pre-click target, one 500 ms ago
  // the current foreground window. The two processes differ, so the log line shows which was used.
  for (auto [ago, expected] : {std::pair{499ms, "winword"}, std::pair{500ms, "outlook"}}) {
    SCOPED_TRACE(ago.count());
    quillo::test::place_pre_click_target(state->pulse, DictationTarget{"winword", "Doc", 9});
    // The click is dated on the run time's clock, the one its age is later measured against.
    rt->block_on([](app::AppState& s, std::chrono::milliseconds ago) -> runtime::Task<void> {
      s.pulse.record_click(runtime::now() - ago);
      co_return;
    }(*state, ago));
    log::Capture logs;
    ASSERT_TRUE(run_start(std::nullopt));
    EXPECT_EQ(logs.count_containing(std::string("Dictation target captured: process='") + expected + "'"),
              1u);
    // Also holds in the 500 ms round, where the target was not used, so an old target cannot leak
    // into a later dictation.
    EXPECT_FALSE(state->pulse.pre_click_target().has_value()) << "emptied by every start";
    end_dictation();
  }
}

TEST_F(StartTest, StyleSelection) {
  using account::WritingStyle;
  const std::vector<WritingStyle> styles = {
      WritingStyle{.id = 1, .app_name = "Outlook", .app_matchers = {"outlook"}},
      WritingStyle{.id = 2, .app_name = "Docs", .app_matchers = {"docs"}},
  };
  // The process name matches no style, so the title decides, and "docs" is found in "Google Docs"
  // regardless of case.
  EXPECT_EQ(select_writing_style(styles, {"chrome", "Plan - Google Docs", 1}).value().id, 2);
  EXPECT_EQ(select_writing_style(styles, {"outlook", "Plan - Google Docs", 1}).value().id, 1)
      << "the name pass comes first";
  // With the only matching style disabled there is no result, not a fallback to some other style.
  auto disabled = styles;
  disabled[1].enabled = false;
  EXPECT_FALSE(select_writing_style(disabled, {"chrome", "Plan - Google Docs", 1}));
  EXPECT_EQ(select_writing_style({WritingStyle{.id = 3, .app_matchers = {""}}}, {"x", "", 1}).value().id, 3);
}

// The recording is already running when the missing token is noticed, so it ends through the
// normal stop: the last event is "processing", not the "idle" of an undone start.
TEST_F(StartTest, WithoutAnAccessTokenTheRecordingIsStopped) {
  state->account.replace_jwt(std::nullopt, app::SpeechTokenCache::keep);
  const StartResult result = run_start(std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Not authenticated");
  EXPECT_THAT(states(), ElementsAre("starting", "recording", "processing"));
}

}  // namespace
}  // namespace quillo::dictation::test

namespace quillo::dictation::test {
namespace {

// Covers the toggle signed out, starting, stopping, and starting while the window cannot be
// created.
TEST_F(StartTest, ToggleShowsTheVezovWindowAndStartsOrStops) {
  // Signed out, the toggle does nothing visible: no window is created and no state event is sent.
  state->account.replace_jwt(std::nullopt, app::SpeechTokenCache::keep);
  toggle_dictation(app());
  EXPECT_FALSE(shell->window("quillo-bar"));
  EXPECT_TRUE(states().empty());

  state->account.replace_jwt("access", app::SpeechTokenCache::keep);
  toggle_dictation(app());
  ASSERT_TRUE(recording_soon());
  ASSERT_TRUE(shell->window("quillo-bar"));
  EXPECT_EQ(*shell->window("quillo-bar")->size(), (platform::LogicalSize{120, 80}));
  EXPECT_EQ(payloads("pulse-interactive-sync"), std::vector<std::string>{R"({"interactive":true})"});
  EXPECT_TRUE(state->pulse.visible());
  EXPECT_TRUE(state->dictation.dictation_state().is_recording());
  // The second toggle stops within the call, so the state can be checked at once, unlike the start
  // above, which needs a wait.
  toggle_dictation(app());
  EXPECT_TRUE(state->dictation.dictation_state().is_idle());

  // The window must be gone first, or the next toggle would find it and not reach the failing
  // creation.
  ASSERT_TRUE(shell->window("quillo-bar")->close());
  shell->fail("create_window", "no display");
  log::Capture logs;
  toggle_dictation(app());
  EXPECT_TRUE(recording_soon()) << "the start runs anyway";
  EXPECT_TRUE(logs.contains(log::Level::warn,
                            "ensure_pulse_visible failed: Failed to create Vezov window: no display"));
  stop_recording(app());
}

// The virtual times of the `audio-level` events sent so far.
struct TickTimes {
  // Ticks are recorded by the emit callback while create_automation, which blocks a thread of its
  // own, reads the count, so both go through this lock.
  std::mutex mutex;
  std::vector<runtime::TimePoint> at;
  std::size_t count() {
    std::lock_guard lock(mutex);
    return at.size();
  }
};

// An accessibility backend whose first call returns only once twelve more level ticks (about
// 400 ms) were sent: a context capture that takes that long.
class TickBoundTree final : public platform::Accessibility {
 public:
  explicit TickBoundTree(std::shared_ptr<TickTimes> ticks) : ticks_(std::move(ticks)) {}
  platform::AxResult<std::unique_ptr<platform::Automation>> create_automation(bool) override {
    // Counted from the moment of the call, so ticks sent before the start do not shorten the wait.
    // Twelve ticks of 33 ms are 396 ms.
    const std::size_t until = ticks_->count() + 12;
    // If the ticks stall, the wait ends after at most 20 s and waited_out stays false, so the test
    // fails instead of hanging.
    if (!quillo::test::eventually([&] { return ticks_->count() >= until; }, 20s))
      return std::unexpected(std::string("no tick came"));
    // Both ways out return an error, so this flag alone tells a full wait from a timeout. The
    // start has to carry on without a tree in any case.
    waited_out.store(true);
    return std::unexpected(std::string("no tree"));
  }
  std::atomic<bool> waited_out{false};

 private:
  std::shared_ptr<TickTimes> ticks_;
};

// The clock moves on soon after only blocking work is left, so the ticks come quickly.
struct SlowContextTest : StartTest {
  // Replaces the run time in the constructor, which googletest runs before SetUp, so that SetUp
  // already works with this one.
  SlowContextTest() {
    rt = std::make_shared<runtime::Runtime>(runtime::Runtime::Options{.virtual_time = true, .io_grace = 5ms});
  }
};

TEST_F(SlowContextTest, AStartWaitingForItsContextDelaysNoOtherTick) {
  auto ticks = std::make_shared<TickTimes>();
  // The callback stays installed after the test body ends, so it shares ownership of the tick list
  // instead of referring to a local.
  shell->on_emit = [ticks, clock = rt.get()](std::string_view event, std::string_view) {
    if (event != "audio-level") return;
    std::lock_guard lock(ticks->mutex);
    ticks->at.push_back(clock->now());
  };
  auto tree = std::make_shared<TickBoundTree>(ticks);
  platform::set_accessibility(tree);
  state->settings.set_context_awareness(true);
  platform::ForegroundInfo info;
  info.title = u"notes.txt";
  info.process_path = u"C:\\Windows\\notepad.exe";
  info.rect = platform::ScreenRect{0, 0, 10, 10};
  foreground->set_current(info);

  // Another task ticking every 33 ms: a level meter of its own.
  auto [stop_other, on_stop_other] = runtime::stop_signal();
  runtime::TimePoint start_began{};
  runtime::TimePoint start_ended{};
  const StartResult started = rt->block_on([&]() -> runtime::Task<StartResult> {
    // Sends its ticks through the same shell as the start, so a start that blocked the run time
    // would show up as a gap in them.
    auto meter = rt->spawn(level_meter_task(
        app(), runtime::now(), on_stop_other, state->captures.input_level(),
        std::make_shared<std::atomic<double>>(0.0), std::make_shared<std::atomic<std::uint64_t>>(0),
        std::make_shared<std::atomic<double>>(0.0), false));
    // Lets the meter tick about three times, at roughly 33, 66 and 99 ms, so that it is in full
    // swing when the start begins.
    co_await runtime::sleep_for(100ms);
    start_began = runtime::now();
    StartResult result = co_await start(app(), std::nullopt, false);
    start_ended = runtime::now();
    // The join below would not return without this, as the meter runs until its stop signal is
    // raised.
    stop_other.raise();
    co_await meter.join();
    co_return result;
  }());
  // The accessibility backend is global. It is reset before the first ASSERT, which could leave
  // the test early and pass the slow tree on to later tests.
  platform::set_accessibility(nullptr);
  ASSERT_TRUE(started);
  EXPECT_TRUE(tree->waited_out.load()) << "the ticks went on while the context was read";
  // The start waits for its context, so it must span at least the twelve ticks the tree held out
  // for: 12 * 33 = 396 ms.
  EXPECT_GE(start_ended - start_began, 12 * 33ms);

  std::vector<runtime::TimePoint> during;
  {
    std::lock_guard lock(ticks->mutex);
    for (const auto t : ticks->at)
      if (t >= start_began && t <= start_ended) during.push_back(t);
  }
  // Also guards the gap check below: with fewer than two ticks the loop would find no gap and
  // leave the longest at zero.
  ASSERT_GE(during.size(), 12u);
  runtime::Duration longest{};
  // On schedule the gaps are 33 ms, and 66 ms allow for one late tick. A start that held up the
  // run time during the context read would leave a gap of several hundred.
  for (std::size_t i = 1; i < during.size(); ++i) longest = std::max(longest, during[i] - during[i - 1]);
  EXPECT_LE(longest, 2 * 33ms) << "no tick came more than one tick late";
  end_dictation();
}

}  // namespace
}  // namespace quillo::dictation::test

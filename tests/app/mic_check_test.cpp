// The microphone check on the scripted audio host under the virtual clock: the guards, the device
// choice, the start failures, the 33 ms level ticks with the 250 ms detection, the end after
// 5 s or on a stop, and the events. The last test runs it against the PulseAudio test server.
#include "app/mic_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "app/app_state.hpp"
#include "log/log.hpp"
#include "platform/fake/fake_shell.hpp"
#include "platform/fake/scripted_audio.hpp"
#include "sanitizers/slow_unwind.hpp"
#include "support/captures_fixture.hpp"
#include "support/dictation_fixture.hpp"
#include "support/eventually.hpp"

namespace quillo::app {
namespace {

using namespace std::chrono_literals;
using platform::InputConfigRange;
using platform::SampleFormat;
using platform::fake::EmittedEvent;
using platform::fake::FakeShell;
using platform::fake::ScriptedAudioHost;
using platform::fake::ScriptedDevice;
using runtime::Task;

// One 16 kHz configuration is enough: the tests write levels directly, and only the name shows up
// in the messages they compare.
ScriptedDevice microphone(std::string name) {
  ScriptedDevice d;
  d.name = std::move(name);
  d.configs = {InputConfigRange{1, 16000, 16000, SampleFormat::i16}};
  return d;
}

// Payloads are compared as whole text, so field order and spacing matter. Nothing is escaped here,
// so names and messages must not contain quotes or backslashes. The doubled braces are how fmt
// writes a single one.
std::string state_payload(std::string_view state, std::string_view device, std::string_view message,
                          bool detected) {
  return fmt::format(R"({{"state":"{}","device_name":"{}","message":"{}","detected_audio":{}}})", state,
                     device, message, detected);
}

// A level the test puts into the check's level cell at a moment after the start.
struct LevelAt {
  // Counted from just before the start. run_check sleeps to the entries one after another, so they
  // must be in ascending order.
  std::chrono::milliseconds at;
  double level;
};

// Holds one AppState, shared by the test and the fake shell, plus a scripted host whose default
// input is Desk Mic. Tests start a check through run_check, or their own coroutine, and then read
// the shell's recorded events.
struct MicCheckTest : ::testing::Test {
  std::shared_ptr<ScriptedAudioHost> host = std::make_shared<ScriptedAudioHost>();
  // With virtual time the sleeps below cost no real seconds, and the tick moments are exact enough
  // to compare to the millisecond.
  std::shared_ptr<runtime::Runtime> rt =
      std::make_shared<runtime::Runtime>(runtime::Runtime::Options{.virtual_time = true});
  std::shared_ptr<AppState> state;
  std::shared_ptr<FakeShell> shell;

  void SetUp() override {
    platform::set_audio_host(host);
    host->set_default_input(host->add_device(microphone("Desk Mic")));
    auto [tx, rx] = runtime::channel<dictation::InjectionRequest>(32);
    state = std::make_shared<AppState>(
        AppStateInit{.api_url = "http://127.0.0.1:1", .output_queue = std::move(tx)});
    platform::ShellConfig config;
    config.runtime = rt;
    // Registered under its own type, so the shell manages the very object that the test changes
    // and inspects.
    config.managed[std::type_index(typeid(AppState))] = state;
    shell = *FakeShell::build(std::move(config), {});
  }
  // The audio host is set for the whole process, so it is cleared to keep this test's devices out
  // of the next one.
  void TearDown() override { platform::set_audio_host(nullptr); }

  platform::AppHandle app() { return shell->handle(); }

  struct Outcome {
    std::expected<void, std::string> started;
    // Stays 0 when the start was refused.
    std::chrono::milliseconds ended_after{0};  // when the check's flag cleared, on the virtual clock
  };

  // Starts a check on the run time, feeds the level script, optionally stops the check, and waits
  // (virtual time) until the check is over.
  Outcome run_check(std::vector<LevelAt> levels,
                    std::optional<std::chrono::milliseconds> stop_at = std::nullopt) {
    // The values go in as parameters because a coroutine copies those into its own frame, while
    // captures would stay behind in the lambda object.
    return rt->block_on([](MicCheckTest* t, std::vector<LevelAt> levels,
                           std::optional<std::chrono::milliseconds> stop_at) -> Task<Outcome> {
      // Taken before the start, so the level moments, the stop and ended_after share one origin.
      const auto t0 = runtime::now();
      Outcome outcome{start_mic_check(t->app(), *t->state)};
      if (!outcome.started) co_return outcome;
      for (const LevelAt& l : levels) {
        co_await runtime::sleep_until(t0 + l.at);
        // This writes the cell the ticks read, so a case controls the level without supplying any
        // audio samples.
        t->state->captures.mic_check_level()->store(l.level);
      }
      // The stop comes after the whole level script, so stop_at should not lie before the last
      // level's moment.
      if (stop_at) {
        co_await runtime::sleep_until(t0 + *stop_at);
        stop_mic_check(*t->state);
      }
      // The 10 s limit is twice the length of a check: one that never ends fails the expectations
      // instead of hanging the test. The 1 ms step means the end is seen up to 1 ms late.
      while (t->state->captures.mic_check_running() && runtime::now() - t0 < 10s)
        co_await runtime::sleep_for(1ms);
      outcome.ended_after = std::chrono::duration_cast<std::chrono::milliseconds>(runtime::now() - t0);
      co_return outcome;
    }(this, std::move(levels), stop_at));
  }

  // Keeps the order of emission within one event name, but loses the order between different
  // names.
  std::vector<std::string> payloads(std::string_view event) const {
    std::vector<std::string> out;
    for (const EmittedEvent& e : shell->events()) {
      if (e.event == event) out.push_back(e.payload);
    }
    return out;
  }

  // The check left nothing behind: flag clear, no capture, no stop signal, level 0, stream stopped.
  void expect_idle_state() {
    // This also runs after failed starts, so a start that gives up halfway must undo whatever it
    // had already set.
    EXPECT_FALSE(state->captures.mic_check_running());
    EXPECT_FALSE(state->captures.holds(audio::CaptureSlot::mic_check));
    EXPECT_FALSE(quillo::test::mic_check_stop_held(state->captures));
    EXPECT_EQ(state->captures.mic_check_level()->load(), 0.0);
    // Covers the streams of the current host only, and passes when none was opened.
    for (const auto& stream : host->streams()) EXPECT_TRUE(stream.stopped());
  }
};

// Sound counts once the first and last loud tick of an unbroken run are at least 250 ms apart.
// Loud from 1 ms to 300 ms covers ticks 33 to 297, 264 ms apart, which is enough; up to 280 ms the
// last loud tick is 264, only 231 ms after the first. A dip from 220 to 240 ms makes tick 231
// quiet, so the second run starts at 264: ending at tick 429 it spans 165 ms and fails, ending at
// tick 528 it spans 264 ms and passes.
TEST_F(MicCheckTest, DetectsSoundHeldFor250MsOfTicks) {
  const std::string none = "No input detected from Desk Mic. Check the device, input level, or permissions.";
  const std::string picked = "Desk Mic is picking up audio.";
  struct Case {
    const char* name;
    std::vector<LevelAt> levels;
    bool detected;
  };
  // Ticks fall at 33 ms, 66 ms, ...; the level changes between ticks.
  const std::vector<Case> cases = {
      {"silence throughout", {}, false},
      {"loud on ticks 33..297 ms (264 ms apart), then silence", {{1ms, 0.02}, {300ms, 0.0}}, true},
      {"loud on ticks 33..264 ms (231 ms apart) is too short", {{1ms, 0.02}, {280ms, 0.0}}, false},
      {"exactly 0.006 counts as sound", {{1ms, 0.006}, {300ms, 0.0}}, true},
      {"0.0059 does not", {{1ms, 0.0059}, {300ms, 0.0}}, false},
      {"one quiet tick (231 ms) restarts the 250 ms",
       {{1ms, 0.02}, {220ms, 0.0}, {240ms, 0.02}, {450ms, 0.0}},
       false},
      {"after the restart a long enough run still counts",
       {{1ms, 0.02}, {220ms, 0.0}, {240ms, 0.02}, {540ms, 0.0}},
       true},
      {"a loud run late in the check", {{3000ms, 0.5}, {3400ms, 0.0}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one shell, so events of the previous case would spoil the exact counts. The
    // state is shared too, which makes each later case also a restart after a finished check.
    shell->clear_records();
    const Outcome outcome = run_check(c.levels);
    ASSERT_TRUE(outcome.started) << outcome.started.error();
    // The check ends at the first tick with 5 whole seconds behind it: tick 152, at 5016 ms (the
    // test looks every millisecond).
    EXPECT_GE(outcome.ended_after, 5016ms);
    // Tick 151 falls at 4983 ms, still short of 5 s. The extra millisecond above 5016 is the
    // polling step of run_check.
    EXPECT_LE(outcome.ended_after, 5017ms);
    const auto levels = payloads("mic-check-level");
    ASSERT_EQ(levels.size(), 153u) << "152 ticks and the closing 0";
    EXPECT_EQ(levels.back(), "0.0");
    EXPECT_EQ(payloads("mic-check-state"),
              (std::vector<std::string>{
                  state_payload("running", "Desk Mic", "Testing Desk Mic. Say a few words.", false),
                  state_payload("idle", "Desk Mic", c.detected ? picked : none, c.detected)}));
    // payloads looks at one event name at a time, so the order between level and state events
    // needs this separate look.
    EXPECT_EQ(shell->events().back().event, "mic-check-state") << "the verdict comes after the closing level";
    expect_idle_state();
  }
}

TEST_F(MicCheckTest, ReportsTheLevelOfEachTick) {
  // The changes at 1, 40 and 70 ms fall before the ticks at 33, 66 and 99 ms, so each tick must
  // report the newest value as it is, with no smoothing.
  ASSERT_TRUE(run_check({{1ms, 0.25}, {40ms, 0.5}, {70ms, 0.0}}).started);
  const auto levels = payloads("mic-check-level");
  // Guards the begin() + 4 below, which would run past the end of a shorter list.
  ASSERT_GE(levels.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(levels.begin(), levels.begin() + 4),
              ::testing::ElementsAre("0.25", "0.5", "0.0", "0.0"));
}

// The stop at 1000 ms falls between tick 30 at 990 ms and tick 31 at 1023 ms. That gives 30 levels
// plus the closing 0, and an end by 1001 ms proves that the check does not sleep on to its next
// tick.
TEST_F(MicCheckTest, EndsAtOnceOnAStop) {
  struct Case {
    const char* name;
    std::vector<LevelAt> levels;
    // A lost sender ends the check just as promptly, but the message is the ordinary verdict of a
    // full check and not "Mic check stopped".
    bool remove_sender;  // the stop signal's sending end disappears instead
    std::string message;
    bool detected;
  };
  const std::vector<Case> cases = {
      {"stop without sound", {}, false, "Mic check stopped for Desk Mic.", false},
      {"stop after sound was detected",
       {{1ms, 0.3}},
       false,
       "Mic check stopped. Desk Mic is picking up audio.",
       true},
      {"the stop signal's sender is gone",
       {},
       true,
       "No input detected from Desk Mic. Check the device, input level, or permissions.",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shell->clear_records();
    Outcome outcome;
    // run_check can only end a check through stop_mic_check, so this case needs a coroutine of its
    // own.
    if (c.remove_sender) {
      outcome = rt->block_on([](MicCheckTest* t) -> Task<Outcome> {
        const auto t0 = runtime::now();
        Outcome o{start_mic_check(t->app(), *t->state)};
        co_await runtime::sleep_until(t0 + 1000ms);
        quillo::test::drop_mic_check_stop(t->state->captures);
        while (t->state->captures.mic_check_running()) co_await runtime::sleep_for(1ms);
        o.ended_after = std::chrono::duration_cast<std::chrono::milliseconds>(runtime::now() - t0);
        co_return o;
      }(this));
    } else {
      // In the loud case the sound has held since tick 33, far longer than 250 ms, when the stop
      // arrives.
      outcome = run_check(c.levels, 1000ms);
    }
    ASSERT_TRUE(outcome.started);
    EXPECT_LE(outcome.ended_after, 1001ms) << "no wait for the next tick at 1023 ms";
    const auto levels = payloads("mic-check-level");
    EXPECT_EQ(levels.size(), 31u) << "30 ticks before 1000 ms, then the closing 0";
    EXPECT_EQ(levels.back(), "0.0");
    EXPECT_EQ(payloads("mic-check-state").back(), state_payload("idle", "Desk Mic", c.message, c.detected));
    expect_idle_state();
  }

  shell->clear_records();
  stop_mic_check(*state);  // nothing runs: nothing happens
  EXPECT_TRUE(shell->events().empty());
}

// All four obstacles are set up at once and then removed one by one. Each refusal therefore names
// the first guard that still applies, which shows their order.
TEST_F(MicCheckTest, RefusesInTheOrderOfItsGuards) {
  state->update.mark_in_progress();
  quillo::test::dictation_fixture(*state).dictation_state.set(dictation::DictationState::starting());
  quillo::test::command_fixture(*state).command_state.set(command_mode::CommandState::recording);
  (void)state->captures.begin_mic_check();  // as while a check runs
  const std::vector<std::string> in_order = {
      "Update in progress — please wait", "Stop dictation before checking the microphone.",
      "Stop Vaver Avor before checking the microphone.", "Microphone check is already running."};
  std::vector<std::string> got;
  // The second step moves dictation from starting to recording without ending it, so both states
  // must be refused with the same message. That is why in_order[1] is expected twice below.
  const std::vector<std::function<void()>> clear_next = {
      [&] { state->update.clear_in_progress(); },
      [&] {
        quillo::test::dictation_fixture(*state).dictation_state.set(
            dictation::DictationState::recording("abc"));
      },
      [&] { quillo::test::dictation_fixture(*state).dictation_state.set(dictation::DictationState::idle()); },
      [&] { quillo::test::command_fixture(*state).command_state.set(command_mode::CommandState::idle); },
  };
  // The start is tried before each removal: update, dictation starting, dictation recording, then
  // the command mode. The fourth removal leaves only the running check, which the start after the
  // loop meets.
  for (const auto& clear : clear_next) {
    const auto r = start_mic_check(app(), *state);
    ASSERT_FALSE(r);
    got.push_back(r.error());
    clear();
  }
  EXPECT_EQ(got, (std::vector<std::string>{in_order[0], in_order[1], in_order[1], in_order[2]}));
  const auto running = start_mic_check(app(), *state);
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error(), in_order[3]);
  EXPECT_TRUE(state->captures.mic_check_running()) << "the running check keeps its flag";
  // A refused start must neither open a stream nor emit an event that a page could take for a new
  // check.
  EXPECT_TRUE(host->streams().empty());
  EXPECT_TRUE(shell->events().empty());
}

TEST_F(MicCheckTest, ASecondStartLeavesTheRunningCheckAlone) {
  const auto outcome = rt->block_on([](MicCheckTest* t) -> Task<std::vector<std::string>> {
    const auto t0 = runtime::now();
    std::vector<std::string> results;
    // The first start happens at 0 ms and the second at 100 ms, well inside the first check's five
    // seconds.
    for (int i = 0; i < 2; ++i) {
      auto r = start_mic_check(t->app(), *t->state);
      results.push_back(r ? "started" : r.error());
      co_await runtime::sleep_until(t0 + 100ms);
    }
    while (t->state->captures.mic_check_running()) co_await runtime::sleep_for(1ms);
    co_return results;
  }(this));
  EXPECT_EQ(outcome, (std::vector<std::string>{"started", "Microphone check is already running."}));
  EXPECT_EQ(host->streams().size(), 1u);
  // 152 ticks and the closing 0, as for an undisturbed check: the refused start neither cut it
  // short nor restarted it.
  EXPECT_EQ(payloads("mic-check-level").size(), 153u) << "the first check ran to its end";
  // One running and one idle state, both from the first check; the refusal adds none.
  EXPECT_EQ(payloads("mic-check-state").size(), 2u);
}

TEST_F(MicCheckTest, OpensTheChosenOrEffectiveDeviceOrFailsCleanly) {
  struct Case {
    const char* name;
    std::function<void()> script;
    // The text also selects the branch below: a result beginning with "Testing" expects success.
    std::string result;  // "Testing ..." message on success, else the error
  };
  const std::vector<Case> cases = {
      {"the default device", [] {}, "Testing Desk Mic. Say a few words."},
      {"a chosen device that is listed",
       [&] {
         host->add_device(microphone("USB Mic"));
         state->settings.set_input_device("USB Mic");
       },
       "Testing USB Mic. Say a few words."},
      {"a chosen device that was unplugged", [&] { state->settings.set_input_device("Gone Mic"); },
       "Selected microphone is no longer available. Choose another microphone."},
      {"a chosen device and an unreadable list",
       [&] {
         // Desk Mic does exist, yet the start must fail: without a readable list it cannot confirm
         // that the chosen device is there.
         state->settings.set_input_device("Desk Mic");
         host->fail_device_list("host is gone");
       },
       "Failed to list devices: host is gone"},
      {"a Bluetooth default is replaced by the built-in microphone",
       [&] {
         // No device is chosen here, so the replacement applies to the system default.
         host->set_default_input(host->add_device(microphone("AirPods Pro")));
         host->add_device(microphone("Internal Microphone"));
       },
       "Testing Internal Microphone. Say a few words."},
      {"no device at all",
       [&] {
         host->set_default_input(std::nullopt);
         // A leftover level shows that a failed start also resets the cell, as expect_idle_state
         // demands 0.0.
         state->captures.mic_check_level()->store(0.7);
       },
       "Couldn't access the selected microphone: No input device available"},
      {"the stream does not start",
       [&] {
         ScriptedDevice busy = microphone("Busy Mic");
         // The device is found and only starting its stream fails, so this start gets further than
         // the others before it has to clean up.
         busy.start_error = "device busy";
         host->set_default_input(host->add_device(std::move(busy)));
       },
       "Couldn't access the selected microphone: Failed to start audio stream: device busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Added devices and a scripted list failure stay with a host, so each case gets a new one. The
    // scripts reach it through the fixture's member, so they change this host and not the earlier
    // one.
    host = std::make_shared<ScriptedAudioHost>();
    platform::set_audio_host(host);
    host->set_default_input(host->add_device(microphone("Desk Mic")));
    // The chosen device lives in the shared state and would otherwise carry over from the previous
    // case. It must be cleared before the script runs, which may set it again.
    state->settings.set_input_device(std::nullopt);
    shell->clear_records();
    c.script();
    // Stopping at 100 ms is enough, as the running event that names the device comes first.
    const Outcome outcome = run_check({}, 100ms);
    const auto states = payloads("mic-check-state");
    if (c.result.starts_with("Testing")) {
      ASSERT_TRUE(outcome.started) << outcome.started.error();
      ASSERT_FALSE(states.empty());
      // The first state is the running one; the last would already be the idle state after the
      // stop.
      EXPECT_THAT(states.front(), ::testing::HasSubstr(c.result));
    } else {
      ASSERT_FALSE(outcome.started);
      EXPECT_EQ(outcome.started.error(), c.result);
      EXPECT_TRUE(states.empty()) << "no event for a failed start";
    }
    expect_idle_state();
  }
}

// Against the PulseAudio test server (scripts/test-env.d/pulseaudio.sh): its default source plays
// a spoken sentence in a loop, so a real five-second check hears it.
TEST(MicCheckPulseAudio, HearsTheVirtualMicrophone) {
  // No variable means that nobody tried to start the server, any value but "running" that starting
  // it failed. Both skip the test, with different reasons.
  const char* status = std::getenv("QUILLO_PULSE_STATUS");
  if (!status) GTEST_SKIP() << "no PulseAudio test server (scripts/test.sh starts one)";
  if (std::string(status) != "running") GTEST_SKIP() << "PulseAudio could not start: " << status;
  // The build's own audio backend: one without audio devices (QUILLO_AUDIO_BACKEND=none) cannot hear it.
  auto system_host = platform::make_system_audio_host();
  // Asked before the host is handed over below, because the move leaves system_host empty.
  if (!system_host->default_input_device()) GTEST_SKIP() << "this build's audio backend offers no microphone";

  platform::set_audio_host(std::move(system_host));
  // Default options, without virtual time: real audio arrives in real time, so the check takes its
  // full five seconds.
  auto rt = std::make_shared<runtime::Runtime>();
  auto [tx, rx] = runtime::channel<dictation::InjectionRequest>(32);
  auto state = std::make_shared<AppState>(
      AppStateInit{.api_url = "http://127.0.0.1:1", .output_queue = std::move(tx)});
  platform::ShellConfig config;
  config.runtime = rt;
  config.managed[std::type_index(typeid(AppState))] = state;
  auto shell = *FakeShell::build(std::move(config), {});

  const auto started = start_mic_check(shell->handle(), *state);
  ASSERT_TRUE(started) << started.error();
  // The check's last state event may go out just after its running flag is cleared: wait for both.
  const auto check_states = [&] {
    // Builds a new list on every call, so the wait below sees events emitted since the last look.
    std::vector<std::string> out;
    for (const auto& e : shell->events()) {
      if (e.event == "mic-check-state") out.push_back(e.payload);
    }
    return out;
  };
  (void)quillo::test::eventually(
      [&] { return !state->captures.mic_check_running() && check_states().size() >= 2; }, 60s);
  // The result of the wait is ignored, so after a timeout these expectations tell whether the flag
  // or the events were missing.
  EXPECT_FALSE(state->captures.mic_check_running());
  const std::vector<std::string> states = check_states();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_THAT(states.back(), ::testing::HasSubstr(R"("detected_audio":true)"));
  EXPECT_THAT(states.back(), ::testing::HasSubstr("is picking up audio."));
  // Takes the real backend out of the process-wide setting again, as TearDown does for the
  // scripted host.
  platform::set_audio_host(nullptr);
}

}  // namespace
}  // namespace quillo::app

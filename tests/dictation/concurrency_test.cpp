// Stop, toggle, abort, reset and push-to-talk starts from several threads at once, on a real-time
// run time with real recordings on the scripted microphone. Run under ThreadSanitizer by
// scripts/tsan.sh; in the ordinary build it checks that the engine always comes to rest.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <random>
#include <thread>

#include "dictation/dictation.hpp"
#include "dictation/errors.hpp"
#include "engine_fixture.hpp"
#include "support/eventually.hpp"

namespace quillo::dictation::test {
namespace {

// A push-to-talk press's start, as the hotkeys run it.
runtime::Task<void> push_to_talk_start(platform::AppHandle app, std::uint64_t token) {
  report_failed_start(app, co_await start(app, token, false), "Dictation start failed: {}");
}

using namespace std::chrono_literals;

struct EngineConcurrencyTest : EngineTest {
  EngineConcurrencyTest() {
    rt = std::make_shared<runtime::Runtime>(runtime::Runtime::Options{.threads = 4});
  }

  void SetUp() override {
    EngineTest::SetUp();
    state->account.replace_jwt("jwt-1", app::SpeechTokenCache::keep);
    state->settings.set_context_awareness(false);
    ScriptedDevice mic;
    mic.name = "Hammer Mic";
    mic.configs = {platform::InputConfigRange{1, 16000, 16000, platform::SampleFormat::i16}};
    mic.buffers = {std::vector<std::int16_t>(160, 300)};
    host->set_default_input(host->add_device(mic));
  }

  // Toggles until a hands-free dictation records (a start still running from before may get in
  // the way first); true once it does.
  bool bring_to_recording() {
    const auto recording = [&] {
      const DictationState now = state->dictation.dictation_state();
      if (now.is_recording()) return true;
      if (now.is_idle()) toggle_dictation(app());
      // Give that start (or one already under way) time to record.
      (void)quillo::test::eventually([&] { return !state->dictation.dictation_state().is_starting(); }, 2s);
      return false;
    };
    return quillo::test::eventually(recording, 20s);
  }

  bool at_rest(long handles_at_rest) {
    return state->dictation.dictation_state().is_idle() && !state->dictation.has_recording_stop() &&
           !capture_stored() && shell.use_count() == handles_at_rest;
  }
};

// Each round starts from a recording dictation, so the operations race against
// Recording as well as against each other's starts.
TEST_F(EngineConcurrencyTest, StopToggleAbortAndResetFromManyThreadsLeaveAConsistentState) {
  constexpr int threads = 4;
  constexpr int rounds = 8;
  constexpr int ops_per_round = 20;
  const long handles_at_rest = shell.use_count();
  std::barrier sync(threads);
  std::atomic<int> rounds_recording{0};
  std::vector<std::jthread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937 random(1000 + t);  // fixed seeds: a failing run can be repeated
      for (int round = 0; round < rounds; ++round) {
        if (t == 0) rounds_recording += bring_to_recording();
        sync.arrive_and_wait();
        for (int i = 0; i < ops_per_round; ++i) {
          switch (random() % 6) {
            case 0:
              stop_recording(app());
              break;
            case 1:
              toggle_dictation(app());
              break;
            case 2:
              abort_dictation_processing(app());
              break;
            case 3:
              force_dictation_reset(app(), "hammer");
              break;
            case 4:
              app()->runtime().spawn(push_to_talk_start(app(), reserve_push_to_talk_start(*state)));
              break;
            default:
              EXPECT_THAT(get_dictation_state(*state), ::testing::AnyOf("idle", "starting", "recording"));
          }
          // Now and then long enough for a start to get further.
          std::this_thread::sleep_for(std::chrono::microseconds(random() % 4 == 0 ? 3000 : 100));
        }
        sync.arrive_and_wait();
      }
    });
  }
  workers.clear();
  EXPECT_EQ(rounds_recording.load(), rounds) << "every round began with a recording";

  // A start that was still setting up may go on to record after the last stop: stop until every
  // task of the dictations has ended.
  const auto stopped_to_rest = [&] {
    if (at_rest(handles_at_rest)) return true;
    stop_recording(app());
    return quillo::test::eventually([&] { return at_rest(handles_at_rest); }, 20ms);
  };
  (void)quillo::test::eventually(stopped_to_rest, 20s);
  ASSERT_TRUE(at_rest(handles_at_rest))
      << "state " << get_dictation_state(*state) << ", handles " << shell.use_count();
  const auto reservation = state->dictation.push_to_talk_reservation();
  EXPECT_TRUE(!reservation || reservation->canceled);
  for (const auto& stream : host->streams())
    EXPECT_TRUE(quillo::test::eventually([&] { return stream.stopped(); })) << "no capture is left running";
}

}  // namespace
}  // namespace quillo::dictation::test

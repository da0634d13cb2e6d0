// The level meter, the ring buffer and the audio bridge on the virtual clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dictation/dictation.hpp"
#include "dictation/session.hpp"
#include "engine_fixture.hpp"
#include "log/log.hpp"
#include "support/dictation_fixture.hpp"

namespace quillo::dictation::test {
namespace {

using namespace std::chrono_literals;
using runtime::Task;

// A level the script stores at a moment after the meter's start.
struct LevelAt {
  // Entries must be in ascending order: the player looks only at the next one, so an earlier time
  // after a later one would be stored late.
  std::chrono::milliseconds at;
  double level;
};

struct MeterOutcome {
  std::vector<std::string> notices;
  std::vector<std::string> errors;
  // Empty if the run ended first, at `run_for`.
  std::optional<std::chrono::milliseconds> stopped_after;  // when the meter stopped the recording
  double sum = 0;
  std::uint64_t ticks = 0;
  double peak = 0;
};

struct CaptureTasksTest : EngineTest {
  // Runs the meter against the level script for at most `run_for`, then raises the stop.
  MeterOutcome run_meter(std::vector<LevelAt> script, bool hands_free, std::chrono::milliseconds run_for) {
    auto [stop, on_stop] = runtime::stop_signal();
    // Puts the sending half where the meter finds a recording's stop. The other half goes both to
    // the meter and to the loop below, which notices through it that the meter has raised it.
    quillo::test::dictation_fixture(*state).recording_stop.set(std::move(stop));
    // Shared with the meter's task, which updates them while it runs; they are read only after it
    // has been joined.
    auto sum = std::make_shared<std::atomic<double>>(0.0);
    auto ticks = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto peak = std::make_shared<std::atomic<double>>(0.0);
    MeterOutcome out;
    out.stopped_after =
        rt->block_on([](CaptureTasksTest& t, runtime::StopSignalReceiver on_stop, std::vector<LevelAt> script,
                        bool hands_free, std::chrono::milliseconds run_for, LevelCell sum, CountCell ticks,
                        LevelCell peak) -> Task<std::optional<std::chrono::milliseconds>> {
          // The meter gets the same moment, so its limits and the times of the script count from
          // one zero. The coroutine takes everything as parameters, which live in its own frame,
          // and not as captures.
          const auto t0 = runtime::now();
          auto meter = t.rt->spawn(level_meter_task(t.app(), t0, on_stop, t.state->captures.input_level(),
                                                    sum, ticks, peak, hands_free));
          std::optional<std::chrono::milliseconds> stopped;
          std::size_t next = 0;
          while (runtime::now() - t0 < run_for) {
            // A loop and not a single test, so that entries due at the same moment are all stored,
            // the last one winning.
            while (next < script.size() && runtime::now() - t0 >= script[next].at) {
              t.state->captures.input_level()->store(script[next++].level);
            }
            // Checked once per millisecond, so the recorded moment is at most about one step late.
            if (!stopped && on_stop.raised()) {
              stopped = std::chrono::duration_cast<std::chrono::milliseconds>(runtime::now() - t0);
            }
            if (stopped) break;
            co_await runtime::sleep_for(1ms);
          }
          // If the meter stopped the recording, the stop is already gone and this does nothing.
          // Otherwise it must be raised here, or the join below would wait for a meter that has no
          // reason to end.
          if (auto s = quillo::test::dictation_fixture(*t.state).recording_stop.take()) s->raise();
          co_await meter.join();
          co_return stopped;
        }(*this, on_stop, std::move(script), hands_free, run_for, sum, ticks, peak));
    // Takes what the shell has recorded so far, so a test with several runs calls `clear_records`
    // between them.
    out.notices = payloads("dictation-notice");
    out.errors = payloads("dictation-error");
    out.sum = sum->load();
    out.ticks = ticks->load();
    out.peak = peak->load();
    return out;
  }
};

// The `dictation-error` payload of the silence warning, as JSON text.
const std::string no_audio =
    "\"No audio detected \u2014 microphone may need permission. Try stopping and starting again.\"";

// Four runs around one rule: 1500 ms of unbroken zero give one warning. Five seconds of silence,
// more than three times the limit, must not repeat it.
TEST_F(CaptureTasksTest, SilenceWarningOnceAfter1500MsOfExactZero) {
  log::Capture logs;
  const auto silent = run_meter({{0ms, 0.0}}, false, 5s);
  EXPECT_EQ(logs.count("Persistent silence \u2014 mic may not have permission"), 1u);
  ASSERT_EQ(silent.errors.size(), 1u);
  EXPECT_EQ(silent.errors[0], no_audio);
  EXPECT_EQ(silent.ticks, 0u) << "exact-zero ticks are not counted";
  EXPECT_EQ(silent.peak, 0.0);

  shell->clear_records();
  // Only an exact zero is silence. More than 100 ticks in 5 s also shows that the meter reads more
  // often than every 50 ms.
  const auto tiny = run_meter({{0ms, 1e-9}}, false, 5s);
  EXPECT_TRUE(tiny.errors.empty()) << "a tiny level is not silence";
  EXPECT_GT(tiny.ticks, 100u);

  shell->clear_records();
  // The silences last 1450 ms and 1400 ms, each below the limit but 2850 ms together, so only a
  // count that starts again at the 0.1 stays quiet.
  const auto broken = run_meter({{0ms, 0.0}, {1450ms, 0.1}, {1500ms, 0.0}}, false, 2900ms);
  EXPECT_TRUE(broken.errors.empty()) << "a level between two silences starts the count again";

  shell->clear_records();
  // NaN compares unequal to zero, so a plain equality test would let it through without a warning.
  const auto nan = run_meter({{0ms, std::nan("")}}, false, 3s);
  EXPECT_EQ(nan.errors.size(), 1u) << "NaN counts as silence";
}

// Three runs around the idle limit: a steady low level, short clicks and a long enough sound.
TEST_F(CaptureTasksTest, HandsFreeStopsAfter90SecondsWithoutSound) {
  // A recording dictation: the meter's own stop ends the recording phase.
  quillo::test::dictation_fixture(*state).dictation_state.set(
      DictationState::recording("1765850000000000009"));
  log::Capture logs;
  // 0.005 lies just under the level that counts as sound and isn't zero. The 200 s leave ample
  // time past the limit.
  const auto quiet = run_meter({{0ms, 0.005}}, true, 200s);
  ASSERT_TRUE(quiet.stopped_after);
  EXPECT_GE(*quiet.stopped_after, 90s);
  // The meter sees the limit only at a tick, hence the 40 ms of allowance.
  EXPECT_LT(*quiet.stopped_after, 90s + 40ms);
  EXPECT_EQ(quiet.notices, std::vector<std::string>{R"("Hands-free stopped after 90 seconds of silence.")"});
  EXPECT_EQ(logs.count("Hands-free auto-stop: idle timeout reached"), 1u);
  // The stored state is idle although the interface was told "processing".
  EXPECT_TRUE(state->dictation.dictation_state().is_idle());
  EXPECT_EQ(payloads("dictation-state"), std::vector<std::string>{R"("processing")"});

  // Clicks of 200 ms every 10 s never refresh the idle time.
  shell->clear_records();
  // Twenty clicks, from 5 s to 195 s. At 0.02 they are loud enough, but 200 ms is too short to
  // count as sound, so the stop still comes at 90 s.
  std::vector<LevelAt> clicks;
  for (int s = 5; s < 200; s += 10) {
    clicks.push_back({std::chrono::seconds(s), 0.02});
    clicks.push_back({std::chrono::seconds(s) + 200ms, 0.005});
  }
  const auto clicked = run_meter(clicks, true, 200s);
  ASSERT_TRUE(clicked.stopped_after);
  EXPECT_LT(*clicked.stopped_after, 90s + 40ms);

  // A sound run of 300 ms at exactly 0.006 at 60 s does.
  shell->clear_records();
  // Sound from 60.0 s to 60.3 s. The level and the length are both exactly at their limits, so
  // both limits are inclusive.
  const auto spoke = run_meter({{0ms, 0.005}, {60s, 0.006}, {60s + 300ms, 0.005}}, true, 300s);
  ASSERT_TRUE(spoke.stopped_after);
  // The idle time starts anew at about 60 s, and 60 + 90 gives 150. Had the sound not counted, the
  // stop would have come at 90 s.
  EXPECT_GE(*spoke.stopped_after, 150s);
  EXPECT_LT(*spoke.stopped_after, 151s);
}

// A steady 0.2 keeps the idle time from running out, so only the total limit of 15 minutes, 900 s,
// can end this run.
TEST_F(CaptureTasksTest, HandsFreeStopsAfter15MinutesEvenWithSound) {
  const auto talking = run_meter({{0ms, 0.2}}, true, 1000s);
  ASSERT_TRUE(talking.stopped_after);
  EXPECT_GE(*talking.stopped_after, 900s);
  EXPECT_LT(*talking.stopped_after, 900s + 40ms);
  EXPECT_EQ(talking.notices, std::vector<std::string>{R"("Hands-free stopped after 15 minutes.")"});
  EXPECT_DOUBLE_EQ(talking.peak, 0.2);
  // Every tick adds the same 0.2. The tolerance allows for the rounding that builds up over many
  // thousand additions.
  EXPECT_NEAR(talking.sum, 0.2 * static_cast<double>(talking.ticks), 1e-6);
}

TEST_F(CaptureTasksTest, PushToTalkNeverStopsByItself) {
  // 120 s is well past the idle limit of hands-free mode. The level isn't zero, so the silence
  // warning plays no part.
  const auto held = run_meter({{0ms, 0.005}}, false, 120s);
  EXPECT_FALSE(held.stopped_after);
  EXPECT_TRUE(held.notices.empty());
}

// One minute is 16000 samples x 2 bytes x 60 = 1,920,000 bytes. The 750 chunks make 2,400,000, so
// the first 480,000, or 150 chunks, must be gone.
TEST_F(CaptureTasksTest, RingBufferKeepsTheLastMinute) {
  auto [request, request_rx] = runtime::watch<bool>(false);
  auto [reply, slot] = runtime::oneshot<RingSnapshot>();
  auto [chunks, chunks_rx] = runtime::channel<audio::AudioChunk>(1024);
  auto ring =
      rt->spawn(ring_buffer_task(std::move(request_rx), std::move(reply), std::move(chunks_rx), 16000));
  // 75 s of 100 ms chunks (3200 bytes each), every chunk filled with its own number.
  const auto all =
      rt->block_on([](runtime::Sender<audio::AudioChunk>& tx) -> Task<std::vector<std::uint8_t>> {
        std::vector<std::uint8_t> bytes;
        for (int i = 0; i < 750; ++i) {
          // The cast wraps at 256. Steps of 7 make neighbouring chunks differ, and the marked
          // first byte shows where each begins, so a snapshot cut at the wrong place doesn't
          // match.
          std::vector<std::uint8_t> chunk(3200, static_cast<std::uint8_t>(i * 7 + 3));
          chunk[0] = static_cast<std::uint8_t>(i);
          bytes.insert(bytes.end(), chunk.begin(), chunk.end());
          co_await tx.send(audio::AudioChunk(chunk));
        }
        co_return bytes;
      }(chunks));
  // Lets the task take in the chunks still queued; the request is to be answered from the full 75
  // s.
  rt->block_on(runtime::sleep_for(10ms));
  request.send(true);
  auto snapshot = rt->block_on(slot.wait());
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->size(), 1'920'000u);
  EXPECT_TRUE(std::equal(snapshot->begin(), snapshot->end(), all.end() - 1'920'000));
  // The task ends after its one answer, although the sender of the chunks is still open.
  EXPECT_TRUE(ring.wait().has_value());

  // A capture released before anyone asks leaves the answer waiting.
  auto [request2, request2_rx] = runtime::watch<bool>(false);
  auto [reply2, slot2] = runtime::oneshot<RingSnapshot>();
  auto [chunks2, chunks2_rx] = runtime::channel<audio::AudioChunk>(4);
  auto ring2 =
      rt->spawn(ring_buffer_task(std::move(request2_rx), std::move(reply2), std::move(chunks2_rx), 16000));
  // Two bytes, far less than a minute: the snapshot holds just what came in, without padding.
  ASSERT_TRUE(chunks2.try_send(audio::AudioChunk(std::vector<std::uint8_t>{1, 2})));
  { auto gone = std::move(chunks2); }
  // Destroying the sender ended the channel, and that alone finishes the task; no request was ever
  // made.
  EXPECT_TRUE(ring2.wait().has_value());
  EXPECT_EQ(slot2.try_take(), (RingSnapshot{1, 2}));
}

// The numbers run on across the stop, so one comparison finds a lost, doubled or swapped chunk
// before, during and after it.
TEST_F(CaptureTasksTest, BridgeForwardsEverythingInOrderAndDrainsAfterItsStop) {
  auto [capture, capture_rx] = runtime::channel<audio::AudioChunk>(1024);
  // Less than half of the 600 chunks fit, so the bridge has to wait for room, and dropping chunks
  // instead would show up as a gap.
  auto [speech, speech_rx] = runtime::channel<audio::AudioChunk>(256);
  auto [stop_bridge, on_stop_bridge] = runtime::signal();
  // The bridge owns the only sender of the speech channel, so its end is what closes that channel
  // for the consumer.
  auto bridge = rt->spawn(audio_bridge(std::move(on_stop_bridge), std::move(capture_rx), std::move(speech)));
  for (int i = 0; i < 600; ++i) {
    // The number goes in as two bytes, the low one first: 599 becomes 87 and 2, and 87 + 256 x 2
    // is 599 again.
    ASSERT_TRUE(capture.try_send(audio::AudioChunk(
        std::vector<std::uint8_t>{static_cast<std::uint8_t>(i % 256), static_cast<std::uint8_t>(i / 256)})));
  }
  const auto received =
      rt->block_on([](runtime::Receiver<audio::AudioChunk>& rx, runtime::Sender<audio::AudioChunk>& tx,
                      runtime::SignalSender stop) -> Task<std::vector<int>> {
        std::vector<int> got;
        // A slow consumer: the speech channel fills up and the bridge waits for room.
        while (got.size() < 600) {
          auto chunk = co_await rx.recv();
          // A bridge that ends too early gives a short list, which fails the size check below and
          // doesn't leave the test hanging.
          if (!chunk) co_return got;
          got.push_back(chunk->data()[0] + 256 * chunk->data()[1]);
          co_await runtime::sleep_for(1ms);
        }
        // Stopped with five chunks still arriving within the 50 ms wait.
        std::move(stop).send();
        // 20 ms into the wait: late enough to come after the stop, early enough to be forwarded.
        co_await runtime::sleep_for(20ms);
        for (int i = 600; i < 605; ++i) {
          tx.try_send(audio::AudioChunk(std::vector<std::uint8_t>{static_cast<std::uint8_t>(i % 256),
                                                                  static_cast<std::uint8_t>(i / 256)}));
        }
        while (auto chunk = co_await rx.recv()) got.push_back(chunk->data()[0] + 256 * chunk->data()[1]);
        // Reached although the capture's sender is still open, so the bridge ended by its own wait
        // and not because its source ran dry.
        co_return got;
      }(speech_rx, capture, std::move(stop_bridge)));
  ASSERT_EQ(received.size(), 605u);
  for (int i = 0; i < 605; ++i) ASSERT_EQ(received[i], i);
  EXPECT_TRUE(bridge.wait().has_value());
}

}  // namespace
}  // namespace quillo::dictation::test

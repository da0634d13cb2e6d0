#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quillo::runtime {
namespace {

using namespace std::chrono_literals;
using RealClock = std::chrono::steady_clock;

// Generous bounds on real time: they only tell "virtual" from "really waited".
constexpr auto fast = 5s;

Runtime::Options virtual_time(std::chrono::milliseconds io_grace = 200ms) {
  return {.threads = 1, .virtual_time = true, .io_grace = io_grace};
}

struct Unwound {
  std::atomic<bool>* flag;
  ~Unwound() { flag->store(true); }
};

// Waits on a channel nobody ever sends to, noting when its unwinding ran.
Task<void> wait_forever(Receiver<int>& rx, std::atomic<bool>& unwound) {
  Unwound guard{&unwound};
  co_await rx.recv();
}

TEST(VirtualTime, TimeoutAroundANeverEndingWaitFiresAtExactlyTheLimit) {
  Runtime rt(virtual_time());
  auto [tx, rx] = channel<int>(1);
  std::atomic<bool> unwound{false};
  const auto real_start = RealClock::now();
  const auto [result, elapsed, unwound_first] = rt.block_on(
      [](Receiver<int>& rx, std::atomic<bool>& unwound) -> Task<std::tuple<bool, Duration, bool>> {
        const auto start = now();
        const auto result = co_await timeout(90s, wait_forever(rx, unwound));
        co_return std::tuple{result.has_value(), now() - start, unwound.load()};
      }(rx, unwound));
  EXPECT_FALSE(result);
  EXPECT_EQ(elapsed, 90s);
  EXPECT_TRUE(unwound_first) << "the inner task's cleanup must have run before timeout returns";
  EXPECT_LT(RealClock::now() - real_start, fast);
  EXPECT_TRUE(tx.try_send(1)) << "the cancelled recv left the channel usable";
}

TEST(VirtualTime, ManyShortSleepsAddUpExactly) {
  Runtime rt(virtual_time());
  const auto real_start = RealClock::now();
  const Duration elapsed = rt.block_on([]() -> Task<Duration> {
    const auto start = now();
    for (int i = 0; i < 9000; ++i) co_await sleep_for(10ms);
    co_return now() - start;
  }());
  EXPECT_EQ(elapsed, 90s);
  EXPECT_LT(RealClock::now() - real_start, fast);
}

// Both sleepers are started from one task: a spawn from outside the run time could let the
// idle clock jump between them.
TEST(VirtualTime, SleepersWakeInOrderAtTheirInstants) {
  Runtime rt(virtual_time());
  using Wakes = std::vector<std::pair<int, Duration>>;
  const Wakes wakes = rt.block_on([](Runtime& rt) -> Task<Wakes> {
    const TimePoint start = now();
    auto wakes = std::make_shared<Wakes>();
    auto sleeper = [](int id, Duration d, TimePoint start, std::shared_ptr<Wakes> wakes) -> Task<void> {
      co_await sleep_for(d);
      wakes->emplace_back(id, now() - start);  // one driver thread: no lock needed
    };
    auto late = rt.spawn(sleeper(2, 2s, start, wakes));
    auto early = rt.spawn(sleeper(1, 1s, start, wakes));
    co_await late.join();
    co_await early.join();
    co_return *wakes;
  }(rt));
  EXPECT_EQ(wakes, (Wakes{{1, 1s}, {2, 2s}}));
}

// While a guard is held the clock waits io_grace of real time before jumping; without one it
// jumps at once.
TEST(VirtualTime, IoGuardHoldsOffTheJumpForTheGrace) {
  constexpr auto grace = 300ms;
  Runtime rt(virtual_time(grace));
  auto sleep_one_second = [](bool guarded) -> Task<Duration> {
    std::optional<IoGuard> guard;
    if (guarded) guard.emplace();
    const auto start = now();
    co_await sleep_for(1s);
    co_return now() - start;
  };
  for (const bool guarded : {true, false}) {
    SCOPED_TRACE(guarded ? "guarded" : "unguarded");
    const auto real_start = RealClock::now();
    EXPECT_EQ(rt.block_on(sleep_one_second(guarded)), 1s);
    const auto real = RealClock::now() - real_start;
    if (guarded) {
      EXPECT_GE(real, grace);
    } else {
      EXPECT_LT(real, grace);
    }
  }
}

// A reply from outside (a loopback server, a device thread) arrives in real milliseconds; with
// a guard held it beats a 5 s virtual time-out instead of the clock jumping past it.
TEST(VirtualTime, OutsideReplyUnderAGuardBeatsTheTimeout) {
  Runtime rt(virtual_time());
  auto [tx, rx] = channel<int>(1);
  std::jthread server([tx = tx]() mutable {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(tx.try_send(200));
  });
  const auto reply = rt.block_on([](Receiver<int>& rx) -> Task<std::expected<std::optional<int>, TimedOut>> {
    IoGuard guard;
    co_return co_await timeout(5s, rx.recv());
  }(rx));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, 200);
}

TEST(VirtualTime, SpawnBlockingHoldsOffTheJump) {
  Runtime rt(virtual_time());
  const auto result = rt.block_on([](Runtime& rt) -> Task<std::expected<int, TimedOut>> {
    co_return co_await timeout(5s, rt.spawn_blocking([] {
      std::this_thread::sleep_for(30ms);
      return 7;
    }));
  }(rt));
  EXPECT_EQ(result, 7);
}

// In both modes: a task that finishes in time gives its value (or just completes, for void).
TEST(Timeout, TaskFinishingInTimeYieldsItsValue) {
  for (const bool virtual_mode : {false, true}) {
    SCOPED_TRACE(virtual_mode ? "virtual" : "real");
    Runtime rt{Runtime::Options{.virtual_time = virtual_mode}};
    EXPECT_EQ(rt.block_on(timeout(1s,
                                  []() -> Task<int> {
                                    co_await sleep_for(5ms);
                                    co_return 42;
                                  }())),
              42);
    EXPECT_TRUE(rt.block_on(timeout(1s, sleep_for(5ms))));
    EXPECT_FALSE(rt.block_on(timeout(20ms, sleep_for(1h))));
  }
}

TEST(Timeout, ExceptionOfTheInnerTaskPropagates) {
  Runtime rt;
  EXPECT_THROW(rt.block_on(timeout(1s,
                                   []() -> Task<int> {
                                     co_await sleep_for(1ms);
                                     throw std::runtime_error("bad frame");
                                   }())),
               std::runtime_error);
}

// Aborting a task waiting in timeout() cancels the inner task too, and waits for it.
TEST(Timeout, AbortReachesTheInnerTask) {
  Runtime rt;
  auto [tx, rx] = channel<int>(1);
  std::atomic<bool> unwound{false};
  auto task = rt.spawn([](Receiver<int>& rx, std::atomic<bool>& unwound) -> Task<void> {
    co_await timeout(1h, wait_forever(rx, unwound));
  }(rx, unwound));
  std::this_thread::sleep_for(20ms);
  task.abort();
  const auto result = task.wait();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, TaskError::aborted);
  EXPECT_TRUE(unwound);
}

TEST(Clock, NowOutsideARuntimeIsTheSteadyClock) {
  const auto before = RealClock::now();
  const auto t = now();
  EXPECT_GE(t, before);
  EXPECT_LE(t, RealClock::now());
}

}  // namespace
}  // namespace quillo::runtime

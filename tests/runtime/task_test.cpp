#include "runtime/runtime.hpp"

#include "log/log.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace quillo::runtime {
namespace {

using namespace std::chrono_literals;

// Sets a flag when destroyed: shows that a task's RAII ran.
struct Unwound {
  std::atomic<bool>* flag;
  ~Unwound() { flag->store(true); }
};

Task<std::optional<int>> receive_one(Receiver<int>& rx, std::atomic<bool>& started,
                                     std::atomic<bool>& unwound) {
  Unwound guard{&unwound};
  started = true;
  co_return co_await rx.recv();
}

// True once `flag` is set; false after the suite's generous limit.
bool set_soon(const std::atomic<bool>& flag) {
  return quillo::test::eventually([&] { return flag.load(); });
}

Task<int> fail_with(const char* text) {
  co_await sleep_for(1ms);
  throw std::runtime_error(text);
}

Task<int> answer() { co_return 42; }

class TaskTest : public ::testing::TestWithParam<bool> {
 protected:
  Runtime rt{Runtime::Options{.threads = 4, .virtual_time = GetParam()}};
};

INSTANTIATE_TEST_SUITE_P(Modes, TaskTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Virtual" : "Real"; });

TEST_P(TaskTest, AbortEndsAWaitingRecvAsAbortedAndLosesNoItem) {
  auto [tx, rx] = channel<int>(4);
  std::atomic<bool> started{false};
  std::atomic<bool> unwound{false};
  auto task = rt.spawn(receive_one(rx, started, unwound));
  ASSERT_TRUE(set_soon(started));
  std::this_thread::sleep_for(20ms);  // from "started" to suspended in recv
  task.abort();
  ASSERT_TRUE(tx.try_send(7));  // may race with the abort: the item must stay in the channel

  const auto result = task.wait();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, TaskError::aborted);
  EXPECT_TRUE(unwound);
  EXPECT_EQ(rx.try_recv(), 7);
}

TEST_P(TaskTest, AbortedTaskFailsEveryLaterWait) {
  auto [tx, rx] = channel<int>(1);
  std::atomic<bool> started{false};
  std::atomic<int> waits_ended{0};
  auto task =
      rt.spawn([](Receiver<int>& rx, std::atomic<bool>& started, std::atomic<int>& ended) -> Task<void> {
        started = true;
        for (int i = 0; i < 3; ++i) {
          try {
            co_await rx.recv();
          } catch (const boost::system::system_error&) {
            ++ended;  // swallowing the cancellation must not let the task wait again
          }
        }
      }(rx, started, waits_ended));
  ASSERT_TRUE(set_soon(started));
  task.abort();
  EXPECT_TRUE(task.wait());  // it swallowed the cancellations, so it ended normally
  EXPECT_EQ(waits_ended, 3);
}

TEST_P(TaskTest, ExceptionIsReportedAsFailedAndLoggedAndTheRuntimeGoesOn) {
  log::Capture capture;
  auto failing = rt.spawn(fail_with("microphone vanished"));
  const auto result = failing.wait();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, TaskError::failed);
  EXPECT_EQ(result.error().message, "microphone vanished");
  EXPECT_TRUE(capture.contains(log::Level::error, "task failed: microphone vanished"));
  const auto records = capture.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().target, "quillovoice_lib");

  EXPECT_EQ(rt.spawn(answer()).wait(), 42);
}

TEST_P(TaskTest, BlockOnReturnsTheValueOrRethrows) {
  EXPECT_EQ(rt.block_on(answer()), 42);
  EXPECT_THROW(rt.block_on(fail_with("boom")), std::runtime_error);
}

TEST_P(TaskTest, DroppedHandleDetachesAndJoinWaitsFromInsideATask) {
  auto [done, on_done] = signal();
  rt.spawn([](SignalSender done) -> Task<void> {
    co_await sleep_for(5ms);
    std::move(done).send();
  }(std::move(done)));  // handle dropped at once

  EXPECT_TRUE(rt.block_on(on_done.wait()).has_value());

  const auto joined = rt.block_on([](Runtime& rt) -> Task<TaskResult<int>> {
    auto inner = rt.spawn(answer());
    co_return co_await inner.join();
  }(rt));
  EXPECT_EQ(joined, 42);
}

TEST_P(TaskTest, SpawnBlockingRunsOffTheWorkersAndReturnsOrRethrows) {
  const auto [on_worker, in_job, value] = rt.block_on([](Runtime& rt) -> Task<std::tuple<bool, bool, int>> {
    const bool on_worker = Runtime::current() == &rt;
    std::atomic<bool> in_job_on_worker{true};
    const int value = co_await rt.spawn_blocking([&] {
      in_job_on_worker = Runtime::current() != nullptr;
      std::this_thread::sleep_for(5ms);
      return 6 * 7;
    });
    co_return std::tuple{on_worker, in_job_on_worker.load(), value};
  }(rt));
  EXPECT_TRUE(on_worker);
  EXPECT_FALSE(in_job) << "the job must run on the blocking pool";
  EXPECT_EQ(value, 42);
  EXPECT_EQ(Runtime::current(), nullptr);

  EXPECT_THROW(rt.block_on(rt.spawn_blocking([]() -> int { throw std::runtime_error("disk gone"); })),
               std::runtime_error);
}

TEST_P(TaskTest, BlockingCallsAreRefusedOnRuntimeThreads) {
  EXPECT_TRUE(rt.block_on([](Runtime& rt) -> Task<bool> {
    try {
      rt.block_on(answer());
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  }(rt)));
}

Task<void> wait_in_recv(Receiver<int>& rx, std::atomic<bool>& started, std::atomic<bool>& unwound) {
  Unwound guard{&unwound};
  started = true;
  co_await rx.recv();
}

// On the one-thread virtual driver a task spawned from a task cannot start before the spawner
// yields, so the abort is sure to come first.
TEST(TaskAbort, TaskAbortedBeforeItRunsDoesNotRun) {
  Runtime rt{Runtime::Options{.virtual_time = true}};
  std::atomic<bool> ran{false};
  std::optional<TaskHandle<void>> task;
  rt.block_on([](Runtime& rt, std::atomic<bool>& ran, std::optional<TaskHandle<void>>& task) -> Task<void> {
    task = rt.spawn([](std::atomic<bool>& ran) -> Task<void> {
      ran = true;
      co_return;
    }(ran));
    task->abort();
    co_return;
  }(rt, ran, task));
  EXPECT_EQ(task->wait().error().kind, TaskError::aborted);
  EXPECT_FALSE(ran);
}

// Tasks still suspended (or not even started) when the run time goes away are destroyed, RAII
// runs, and their handles report aborted instead of hanging.
TEST(TaskTeardown, DestroyingTheRuntimeUnwindsSuspendedAndUnstartedTasks) {
  for (const bool virtual_time : {false, true}) {
    SCOPED_TRACE(virtual_time ? "virtual" : "real");
    auto [tx, rx] = channel<int>(1);
    auto [late_tx, late_rx] = channel<int>(1);
    std::atomic<bool> started{false};
    std::atomic<bool> unwound{false};
    std::atomic<bool> late_started{false};
    std::atomic<bool> late_unwound{false};
    TaskHandle<void> suspended;
    TaskHandle<void> maybe_unstarted;
    {
      Runtime rt{Runtime::Options{.virtual_time = virtual_time}};
      suspended = rt.spawn(wait_in_recv(rx, started, unwound));
      ASSERT_TRUE(set_soon(started));
      maybe_unstarted = rt.spawn(wait_in_recv(late_rx, late_started, late_unwound));
    }
    EXPECT_TRUE(unwound);
    EXPECT_EQ(late_started.load(), late_unwound.load());
    for (auto* task : {&suspended, &maybe_unstarted}) {
      ASSERT_TRUE(task->is_finished());
      EXPECT_EQ(task->wait().error().kind, TaskError::aborted);
    }
  }
}

// Counts the task frames alive: one in each coroutine of the shutdown tests below.
std::atomic<int> live_frames{0};
struct LiveFrame {
  LiveFrame() { live_frames.fetch_add(1); }
  LiveFrame(const LiveFrame&) = delete;
  LiveFrame& operator=(const LiveFrame&) = delete;
  ~LiveFrame() { live_frames.fetch_sub(1); }
};

Task<void> asleep(Duration duration) {
  LiveFrame frame;
  co_await sleep_for(duration);
}

// The waits a task can be parked in when the run time goes away. Each owns what it waits on,
// so a frame that is never destroyed also keeps its channel (and the run time's core) alive.
Task<void> parked_in(std::string_view wait) {
  LiveFrame frame;
  if (wait == "sleep") {
    co_await sleep_for(1h);
  } else if (wait == "nested sleep") {
    co_await asleep(1h);
  } else if (wait == "recv from itself") {
    auto [tx, rx] = channel<int>(1);
    co_await rx.recv();
  } else if (wait == "timeout around a sleep") {
    co_await timeout(2h, asleep(1h));
  } else if (wait == "join of a sleeper") {
    auto sleeper = Runtime::current()->spawn(asleep(1h));
    co_await sleeper.join();
  } else if (wait == "semaphore") {
    Semaphore none(0);
    co_await none.acquire();
  } else if (wait == "feeder asleep, holding a sender") {
    // A task that hands its channel's sender to a sleeping feeder and returns.
    auto [tx, rx] = channel<int>(1);
    Runtime::current()->spawn([](Sender<int> tx) -> Task<void> {
      LiveFrame frame;
      co_await tx.send(1);
      co_await sleep_for(1h);
    }(std::move(tx)));
    co_await rx.recv();
  }
}

// Shutting the run time down destroys every task frame still suspended in it, whatever the task
// waits on, including frames that reach the run time's core only through their own waits.
TEST(TaskTeardown, ShutdownFreesEveryParkedTaskFrame) {
  struct Case {
    std::string_view wait;
    bool has_deadline;  // virtual time would jump to it at once, so those run in real time only
  };
  const Case cases[] = {
      {"sleep", true},
      {"nested sleep", true},
      {"recv from itself", false},
      {"timeout around a sleep", true},
      {"semaphore", false},
      {"join of a sleeper", true},
      {"feeder asleep, holding a sender", true},
  };
  for (const bool virtual_time : {false, true}) {
    for (const auto& [wait, has_deadline] : cases) {
      if (virtual_time && has_deadline) continue;
      SCOPED_TRACE(std::string(wait) + (virtual_time ? " (virtual)" : " (real)"));
      ASSERT_EQ(live_frames.load(), 0);
      {
        Runtime rt{Runtime::Options{.virtual_time = virtual_time}};
        rt.spawn(parked_in(wait));
        ASSERT_TRUE(quillo::test::eventually([] { return live_frames.load() > 0; }));
        // Lets the tasks reach their waits (shutting down before that must free them all the same).
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_EQ(live_frames.load(), 0);
      live_frames.store(0);
    }
  }
}

// A task woken just before the run time goes away: its resumption is posted but never runs, as
// the one worker is busy until the shutdown has begun. Its frame is freed all the same.
TEST(TaskTeardown, ShutdownFreesATaskWokenButNotYetResumed) {
  auto [tx, rx] = channel<int>(1);
  std::atomic<bool> busy{false};
  {
    Runtime rt{Runtime::Options{.threads = 1}};
    rt.spawn([](Receiver<int> rx) -> Task<void> {
      LiveFrame frame;
      co_await rx.recv();
    }(std::move(rx)));
    ASSERT_TRUE(quillo::test::eventually([] { return live_frames.load() > 0; }));
    std::this_thread::sleep_for(20ms);
    rt.spawn([](std::atomic<bool>& busy) -> Task<void> {
      busy = true;
      // Blocks the worker on purpose, past the start of the shutdown below.
      std::this_thread::sleep_for(300ms);
      co_return;
    }(busy));
    ASSERT_TRUE(set_soon(busy));
    ASSERT_TRUE(tx.try_send(1));
  }
  EXPECT_EQ(live_frames.load(), 0);
  live_frames.store(0);
}

}  // namespace
}  // namespace quillo::runtime

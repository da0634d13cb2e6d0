/*
 * Exercises the one-shot channel, the watch channel and the semaphore from both sides: coroutines
 * wait in a runtime, while the test thread sends, drops an end or frees a permit and reads the
 * outcome through the task handle. A short real sleep after a spawn gives the task time to reach
 * its wait. Tasks may refer to locals of the test body, which die before the fixture's runtime, so
 * wait for them before the body ends.
 */
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillo::runtime {
namespace {

using namespace std::chrono_literals;

class SyncTest : public ::testing::Test {
 protected:
  // The virtual clock jumps to the next deadline when nothing else can run, so the 1 s and 30 s
  // waits below take hardly any real time.
  Runtime rt{Runtime::Options{.virtual_time = true}};
};

// --- oneshot ---------------------------------------------------------------------------------

TEST_F(SyncTest, OneshotSenderDroppedReportsClosed) {
  auto [tx, rx] = oneshot<std::string>();
  auto waiting = rt.spawn(rx.wait());  // the receiver outlives the task: it is waited below
  { auto gone = std::move(tx); }
  EXPECT_EQ(waiting.wait().value(), std::nullopt);
  EXPECT_FALSE(rx.is_ready());
}

TEST_F(SyncTest, OneshotDeliversOnceToAWaitingReceiver) {
  auto [tx, rx] = oneshot<std::string>();
  auto waiting = rt.spawn(rx.wait());
  std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(std::move(tx).send("token"));
  EXPECT_EQ(waiting.wait().value(), "token");
  EXPECT_EQ(rx.try_take(), std::nullopt) << "the value is taken once";
}

TEST_F(SyncTest, OneshotSendFailsWhenTheReceiverIsGone) {
  auto [tx, rx] = oneshot<int>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(std::move(tx).send(1));
}

TEST_F(SyncTest, SignalCarriesNoValue) {
  auto [done, on_done] = signal();
  EXPECT_FALSE(on_done.is_ready());
  EXPECT_TRUE(std::move(done).send());
  EXPECT_TRUE(on_done.is_ready());
  EXPECT_TRUE(rt.block_on(on_done.wait()).has_value());
}

// --- watch -----------------------------------------------------------------------------------

TEST_F(SyncTest, WatchWakesEveryReceiver) {
  auto [tx, rx] = watch<int>(0);
  auto other = rx;
  // Each coroutine owns a copy of the receiver with its own record of what was seen, so one waking
  // does not use up the change for the other.
  auto observe = [](WatchReceiver<int> rx) -> Task<int> {
    if (!co_await rx.changed()) co_return -1;
    co_return rx.borrow();
  };
  auto first = rt.spawn(observe(rx));
  auto second = rt.spawn(observe(other));
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(first.is_finished()) << "the initial value counts as seen";
  tx.send(1);
  EXPECT_EQ(first.wait(), 1);
  EXPECT_EQ(second.wait(), 1);
  EXPECT_EQ(tx.borrow(), 1);
}

TEST_F(SyncTest, WatchChangedCoalescesMarksSeenAndReportsTheSenderGone) {
  auto [tx, rx] = watch<std::string>("idle");
  tx.send("starting");
  tx.send("recording");
  EXPECT_TRUE(rt.block_on(rx.changed())) << "a newer value was already there";
  EXPECT_EQ(rx.borrow(), "recording") << "receivers see the latest value, not each one";
  EXPECT_FALSE(rt.block_on(timeout(1s, rx.changed())).has_value()) << "both sends were marked seen";
  tx.send("stopped");
  // Marks "stopped" as seen without waiting, so the last changed() has nothing left to report but
  // the lost sender.
  rx.mark_seen();
  { auto gone = std::move(tx); }
  EXPECT_FALSE(rt.block_on(rx.changed())) << "nothing newer, and the sender is gone";
  EXPECT_EQ(rx.borrow(), "stopped");
}

// --- semaphore -------------------------------------------------------------------------------

TEST_F(SyncTest, AcquireForTimesOutOnTheVirtualClockAndHoldsNothing) {
  Semaphore sem(1);
  auto held = sem.try_acquire();
  ASSERT_TRUE(held);
  EXPECT_FALSE(sem.try_acquire());

  // Both readings are taken inside the coroutine, where now() follows the virtual clock; outside a
  // runtime it is the steady clock, and an exact 30 s could not be expected.
  const auto [got, waited] = rt.block_on([](Semaphore& sem) -> Task<std::pair<bool, Duration>> {
    const auto start = now();
    auto permit = co_await sem.acquire_for(30s);
    co_return std::pair{permit.has_value(), now() - start};
  }(sem));
  EXPECT_FALSE(got);
  EXPECT_EQ(waited, 30s);

  held.reset();
  EXPECT_EQ(sem.available(), 1u) << "the timed-out waiter must not keep a permit";
}

TEST_F(SyncTest, PermitsReturnOnDestructionToWaitersInArrivalOrder) {
  Semaphore sem(1);
  std::optional<Permit> held = sem.try_acquire();
  std::mutex mutex;
  std::vector<int> order;
  auto waiter = [](Semaphore& sem, std::mutex& mutex, std::vector<int>& order, int id) -> Task<void> {
    // Locals die in reverse order, the lock first and then the permit. An id is thus stored before
    // the next waiter is let in, which makes the order 1, 2, 3 certain.
    Permit permit = co_await sem.acquire();
    std::lock_guard lock(mutex);
    order.push_back(id);
  };
  std::vector<TaskHandle<void>> tasks;
  for (int id = 1; id <= 3; ++id) {
    tasks.push_back(rt.spawn(waiter(sem, mutex, order, id)));
    std::this_thread::sleep_for(5ms);  // queue them in a known order
  }
  EXPECT_EQ(sem.available(), 0u);
  held.reset();
  for (auto& t : tasks) EXPECT_TRUE(t.wait());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(sem.available(), 1u);
}

// A waiter cancelled while queued must neither keep a permit nor swallow the hand-over meant
// for the waiter behind it.
TEST_F(SyncTest, CancelledAcquireLeavesThePermitToTheNextWaiter) {
  Semaphore sem(1);
  std::optional<Permit> held = sem.try_acquire();
  // The semaphore is a parameter, not a capture: the lambda object is gone at the end of this
  // statement, while the coroutine goes on.
  auto first = rt.spawn([](Semaphore& sem) -> Task<void> { co_await sem.acquire(); }(sem));
  std::this_thread::sleep_for(5ms);
  auto second = rt.spawn([](Semaphore& sem) -> Task<bool> {
    auto permit = co_await sem.acquire();
    co_return true;
  }(sem));
  std::this_thread::sleep_for(5ms);
  first.abort();
  // Freed right after the abort, with no pause, so the hand-over may meet a cancellation still
  // under way.
  held.reset();
  EXPECT_EQ(first.wait().error().kind, TaskError::aborted);
  EXPECT_EQ(second.wait(), true);
  EXPECT_EQ(sem.available(), 1u);
}

}  // namespace
}  // namespace quillo::runtime

/*
 * Checks a bounded channel between senders and one receiver: waiting when full, draining after a
 * close, failing when the receiver is gone, and losing nothing under contention. Each
 * parameterised test runs twice, on a real thread pool and on virtual time. Small coroutines send
 * one item or collect items until the channel closes, and the tests spawn them beside plain calls
 * such as try_send. Because the channel closes when its last sender goes, the tests take care over
 * who still holds one.
 */
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace quillo::runtime {
namespace {

using namespace std::chrono_literals;

// The channel must behave the same on the thread pool and on the virtual-time driver.
class ChannelTest : public ::testing::TestWithParam<bool> {
 protected:
  Runtime rt{Runtime::Options{.threads = 4, .virtual_time = GetParam()}};
};

INSTANTIATE_TEST_SUITE_P(Modes, ChannelTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Virtual" : "Real"; });

// The sender is taken by value, so the coroutine's frame owns it and it stays valid for as long as
// the send waits.
Task<bool> send_one(Sender<int> tx, int value) { co_return co_await tx.send(value); }

// The loop ends when recv gives no item, which happens once the channel is closed and its buffer
// is empty. A sender that is kept somewhere therefore keeps this task waiting.
Task<std::vector<int>> receive_all(Receiver<int> rx) {
  std::vector<int> items;
  while (auto item = co_await rx.recv()) items.push_back(*item);
  co_return items;
}

TEST_P(ChannelTest, FullChannelRefusesTrySendAndWaitingSendCompletesAfterOneRecv) {
  auto [tx, rx] = channel<int>(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  EXPECT_EQ(tx.try_send(3), std::unexpected(TrySendError::full));

  auto waiting = rt.spawn(send_one(tx, 3));
  // Gives the spawned task real time to reach its wait. A slow start cannot make the check fail,
  // since a send that has not begun is not finished either.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(waiting.is_finished()) << "send must wait while the channel is full";

  // Taking 1 frees one of the two places, which lets the waiting send put in its 3. It lands
  // behind the 2 already there, so the order received is 1, 2, 3.
  EXPECT_EQ(rx.recv_blocking(1s), 1);
  EXPECT_EQ(waiting.wait(), true);
  EXPECT_EQ(rx.recv_blocking(1s), 2);
  EXPECT_EQ(rx.recv_blocking(1s), 3);
  EXPECT_EQ(rx.recv_blocking(10ms), std::nullopt) << "empty and still open: the wait times out";
}

// However the channel closes, what was buffered is still received, and only then "closed".
TEST_P(ChannelTest, BufferedItemsAreReceivedBeforeClosed) {
  struct Case {
    const char* name;
    // The sender comes in an optional so that a case can destroy it outright, which is how the
    // last sender is dropped.
    std::function<void(std::optional<Sender<int>>&, Receiver<int>&)> close;
  };
  const Case cases[] = {
      {"last sender dropped", [](auto& tx, auto&) { tx.reset(); }},
      {"sender closes", [](auto& tx, auto&) { tx->close(); }},
      {"receiver closes", [](auto&, auto& rx) { rx.close(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sender, rx] = channel<int>(4);
    // The sender is moved and not copied: a second live sender would keep the channel open after
    // tx.reset().
    std::optional<Sender<int>> tx(std::move(sender));
    ASSERT_TRUE(tx->try_send(1));
    ASSERT_TRUE(tx->try_send(2));
    c.close(tx, rx);
    // In the first case no sender remains to be tried; the other two still hold one, and it must
    // refuse both kinds of send.
    if (tx) {
      EXPECT_EQ(tx->try_send(3), std::unexpected(TrySendError::closed));
      EXPECT_TRUE(tx->is_closed());
      EXPECT_FALSE(rt.block_on(tx->send(3)));
    }
    EXPECT_EQ(rt.block_on(receive_all(std::move(rx))), (std::vector<int>{1, 2}));
  }
}

TEST_P(ChannelTest, ReceiverGoneFailsEverySendAndWakesWaitingSenders) {
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  auto waiting = rt.spawn(send_one(tx, 2));
  // Lets the send find the single place taken and start waiting, so that dropping the receiver has
  // a waiting sender to wake.
  std::this_thread::sleep_for(20ms);
  { auto gone = std::move(rx); }
  EXPECT_EQ(waiting.wait(), false);
  EXPECT_EQ(tx.try_send(3), std::unexpected(TrySendError::closed));
  EXPECT_FALSE(rt.block_on(tx.send(4)));
  EXPECT_TRUE(tx.is_closed());
}

// Producers on plain threads (try_send, as a device callback would) and producer tasks (send)
// race into a small channel; the receiver must see every item exactly once, each producer's
// items in order.
TEST_P(ChannelTest, ManyProducersDeliverEveryItemExactlyOnce) {
  constexpr int producers_per_kind = 3;
  constexpr int items_per_producer = 5000;
  auto [tx, rx] = channel<int>(8);
  auto consumer = rt.spawn(receive_all(std::move(rx)));

  std::vector<std::thread> threads;
  for (int p = 0; p < producers_per_kind; ++p) {
    // Each thread gets a sender of its own, which is released with the closure when the thread is
    // done.
    threads.emplace_back([p, tx = tx] mutable {
      for (int i = 0; i < items_per_producer; ++i) {
        // Retries only while the channel is full. Any other result leaves the loop, and an item
        // lost that way would show in the count below.
        while (tx.try_send(p * items_per_producer + i) == std::unexpected(TrySendError::full))
          std::this_thread::yield();
      }
    });
  }
  std::vector<TaskHandle<void>> tasks;
  for (int p = producers_per_kind; p < 2 * producers_per_kind; ++p) {
    // The lambda captures nothing and takes all it needs as parameters. The lambda object is gone
    // after this statement, while the parameters live on in the coroutine's frame.
    tasks.push_back(rt.spawn([](Sender<int> tx, int first, int count) -> Task<void> {
      for (int i = 0; i < count; ++i) EXPECT_TRUE(co_await tx.send(first + i));
    }(tx, p * items_per_producer, items_per_producer)));
  }
  { auto last = std::move(tx); }
  // The test's own sender has been dropped by now, so the channel closes when the last producer is
  // done. Without that, receive_all would never end and consumer.wait() would block.
  for (auto& t : threads) t.join();
  for (auto& t : tasks) EXPECT_TRUE(t.wait());

  auto items = consumer.wait();
  ASSERT_TRUE(items);
  // Six producers with 5000 items each make 30000.
  ASSERT_EQ(items->size(), std::size_t{2 * producers_per_kind * items_per_producer});
  std::vector<int> next(2 * producers_per_kind, 0);
  for (int item : *items) {
    // The item's value tells its origin: 12345 is item 2345 of producer 2. Comparing it with the
    // next number due from that producer catches losses, repeats and swaps, while items of
    // different producers may mix freely.
    const int producer = item / items_per_producer;
    ASSERT_EQ(item % items_per_producer, next[producer]) << "lost, duplicated or reordered item " << item;
    ++next[producer];
  }
}

TEST(Channel, ZeroCapacityIsRefused) { EXPECT_THROW(channel<int>(0), std::invalid_argument); }

}  // namespace
}  // namespace quillo::runtime

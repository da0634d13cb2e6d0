// The fair select and the stop signal, on the virtual clock.
#include "runtime/select.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "runtime/stop_signal.hpp"

namespace quillo::runtime {
namespace {

using namespace std::chrono_literals;

class SelectTest : public ::testing::Test {
 protected:
  // On virtual time the sleeps and timeouts below cost no real waiting, and elapsed times come out
  // exact.
  Runtime rt{Runtime::Options{.virtual_time = true}};
};

// Always answers `pick` (bounded by the number offered).
RandomSource fixed(std::size_t pick) {
  // The result must stay below the bound, so a pick that is too high falls back to the last
  // choice: pick 1 with a single ready branch gives 0.
  return [pick](std::size_t bound) { return pick < bound ? pick : bound - 1; };
}

Task<Unit> after(Duration d) {
  co_await sleep_for(d);
  co_return Unit{};
}

TEST_F(SelectTest, ReadyBranchesAreChosenByTheRandomSourceAndNothingIsLost) {
  for (std::size_t pick : {0u, 1u}) {
    auto [atx, arx] = channel<int>(16);
    auto [btx, brx] = channel<int>(16);
    // The first channel gets 0 to 4 and the second 100 to 104, so a value shows which one it came
    // from.
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(atx.try_send(i));
      ASSERT_TRUE(btx.try_send(100 + i));
    }
    std::vector<int> order =
        rt.block_on([](Receiver<int>& a, Receiver<int>& b, std::size_t pick) -> Task<std::vector<int>> {
          // Branches are given as functions, not as running tasks, because each later pass may
          // need a fresh receive.
          Select<std::optional<int>, std::optional<int>> sel(
              fixed(pick), [&] { return a.recv(); }, [&] { return b.recv(); });
          std::vector<int> got;
          // Ten passes take exactly the ten items. After five, the preferred channel is empty but
          // still open, so its receive waits and the other branch is the only one ready.
          for (int i = 0; i < 10; ++i) {
            auto ready = co_await sel.next();
            got.push_back(*(ready.index() == 0 ? std::get<0>(ready) : std::get<1>(ready)));
          }
          co_return got;
        }(arx, brx, pick));
    // Both branches complete on every pass; the pick decides, the other's item waits its turn.
    std::vector<int> expected;
    // Pick 0 gives 0 to 4 and then 100 to 104; pick 1 gives the two runs the other way round.
    for (int i = 0; i < 5; ++i) expected.push_back(pick == 0 ? i : 100 + i);
    for (int i = 0; i < 5; ++i) expected.push_back(pick == 0 ? 100 + i : i);
    EXPECT_EQ(order, expected) << "pick " << pick;
  }
}

TEST_F(SelectTest, AlwaysReadyBranchesAreBothChosenWithTheDefaultSource) {
  auto counts = rt.block_on([]() -> Task<std::array<int, 2>> {
    Select<Unit, Unit> sel(
        random_source(), [] { return after(0ms); }, [] { return after(0ms); });
    std::array<int, 2> n{};
    // A fair choice gives each branch about 200 of the 400 passes, with a standard deviation of
    // 10. The limit of 100 lies ten deviations below that, so chance will hardly ever fail the
    // test.
    for (int i = 0; i < 400; ++i) ++n[(co_await sel.next()).index()];
    co_return n;
  }());
  EXPECT_GT(counts[0], 100);
  EXPECT_GT(counts[1], 100);
}

TEST_F(SelectTest, TheFirstToCompleteWinsAndACancelledReceiveLosesNoItem) {
  auto [tx, rx] = channel<int>(4);
  auto result = rt.block_on([](Receiver<int>& rx, Sender<int>& tx) -> Task<std::vector<std::string>> {
    Select<std::optional<int>, Unit, Unit> sel(
        random_source(), [&] { return rx.recv(); }, [] { return after(33ms); }, [] { return after(50ms); });
    std::vector<std::string> seen;
    const auto t0 = now();
    // The channel is empty, so the 33 ms timer, branch 1, ends before the 50 ms one and "1@33" is
    // recorded.
    auto first = co_await sel.next();
    seen.push_back(std::to_string(first.index()) + "@" +
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now() - t0).count()));
    tx.try_send(7);  // the recv armed above was cancelled; the next pass must still see this
    auto second = co_await sel.next();
    // The item sent after the first pass must arrive through branch 0, giving "0:7". A receive
    // that ended without an item would show as -1.
    seen.push_back(std::to_string(second.index()) + ":" + std::to_string(std::get<0>(second).value_or(-1)));
    co_return seen;
  }(rx, tx));
  EXPECT_EQ(result, (std::vector<std::string>{"1@33", "0:7"}));
}

TEST_F(SelectTest, ABranchFailureIsRethrownAndTheOthersAreCancelled) {
  auto [tx, rx] = channel<int>(4);
  // The second branch throws after 1 ms while the receive is still waiting. The exception passes
  // through next() and the task, and block_on throws it here.
  EXPECT_THROW(rt.block_on([](Receiver<int>& rx) -> Task<void> {
    Select<std::optional<int>, Unit> sel(
        random_source(), [&] { return rx.recv(); },
        []() -> Task<Unit> {
          co_await sleep_for(1ms);
          throw std::runtime_error("branch failed");
        });
    co_await sel.next();
  }(rx)),
               std::runtime_error);
  // Sent only after the select is gone. A receive left armed would take this item, and try_recv
  // would find nothing.
  ASSERT_TRUE(tx.try_send(1));
  EXPECT_EQ(rx.try_recv(), 1) << "the cancelled recv took nothing";
}

TEST_F(SelectTest, StopSignalCompletesOnRaiseOrOnADroppedSender) {
  {
    auto [stop, on_stop] = stop_signal();
    // An empty result means that the second of virtual time ran out before any stop came.
    EXPECT_FALSE(rt.block_on(timeout(1s, on_stop.stopped())).has_value()) << "not raised yet";
    // A raise lasts: both waits below begin after it and still complete at once.
    stop.raise();
    EXPECT_TRUE(on_stop.raised());
    EXPECT_TRUE(rt.block_on(timeout(1s, on_stop.stopped())).has_value());
    EXPECT_TRUE(rt.block_on(timeout(1s, on_stop.stopped())).has_value()) << "it can be awaited again";
  }
  {
    auto [stop, on_stop] = stop_signal();
    // Two receivers share one sender. The copy is already handed to a task when the sender is
    // dropped, the original is awaited only afterwards, and both must complete.
    auto copy = on_stop;
    auto waiting = rt.spawn(copy.stopped());
    { auto gone = std::move(stop); }
    EXPECT_TRUE(waiting.wait().has_value());
    EXPECT_FALSE(on_stop.raised()) << "dropping is a stop, not a raise";
    EXPECT_TRUE(rt.block_on(timeout(1s, on_stop.stopped())).has_value());
  }
}

}  // namespace
}  // namespace quillo::runtime

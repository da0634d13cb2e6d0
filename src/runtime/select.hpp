// A fair select over two or more waits of one task.
//
//   Select<std::optional<Chunk>, Unit> sel(random_source(),
//       [&] { return chunks.recv(); },
//       [&]() -> Task<Unit> { co_await sleep_for(33ms); co_return Unit{}; });
//   for (;;) {
//     auto ready = co_await sel.next();
//     if (ready.index() == 0) ... std::get<0>(ready) ...
//   }
//
// Each call of next() arms every branch that holds no result yet as a child of the calling task
// (its factory makes a fresh wait), waits until at least one has completed, then cancels the
// rest and waits for them to unwind. A branch that completed in the same turn keeps its result
// for a later next(), so nothing a wait consumed (a received item) is lost. When several
// results are there, the one returned is chosen through the random source, so a branch that is
// always ready cannot starve the others.
//
// The branches' waits must be cancellable without loss (every wait of this run time is). The
// Select is used by one task at a time and must outlive each next() it is awaited in; the
// factories may refer to what the caller owns for as long as the Select lives.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <tuple>
#include <utility>
#include <variant>

#include "runtime/runtime.hpp"

namespace quillo::runtime {

// The value of a branch that yields nothing (a sleep, a signal).
using Unit = std::monostate;

// Draws a number in [0, bound) for each choice (bound >= 1). Tests inject their own.
using RandomSource = std::function<std::size_t(std::size_t bound)>;

// A source seeded from std::random_device, with a generator of its own.
inline RandomSource random_source() {
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [engine](std::size_t bound) {
    return static_cast<std::size_t>(std::uniform_int_distribution<std::size_t>(0, bound - 1)(*engine));
  };
}

template <class... R>
class Select {
  static constexpr std::size_t count = sizeof...(R);
  static_assert(count >= 2, "a select has two branches or more");

 public:
  using Ready = std::variant<R...>;  // the index is the branch's position

  explicit Select(RandomSource random, std::function<Task<R>()>... branches)
      : random_(std::move(random)), branches_(std::move(branches)...), state_(std::make_shared<State>()) {}
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  // One completed branch, chosen at random among those completed. Rethrows the exception of a
  // branch that failed. When the calling task is cancelled, every child is cancelled and awaited
  // before the cancellation is passed on.
  Task<Ready> next() {
    auto state = state_;
    auto executor = co_await boost::asio::this_coro::executor;
    {
      // Arm in a random order: a child may complete inline, before the next is armed.
      std::array<std::size_t, count> order{};
      for (std::size_t i = 0; i < count; ++i) order[i] = i;
      for (std::size_t i = count; i > 1; --i) std::swap(order[i - 1], order[random_(i)]);
      for (std::size_t i : order) arm(i, executor);
    }
    bool cancelled = false;
    {
      std::unique_lock lock(state->mutex);
      try {
        while (completed(*state) == 0 && !state->error) co_await state->list.wait(lock);
      } catch (const boost::system::system_error& e) {
        if (e.code() != boost::asio::error::operation_aborted) throw;
        cancelled = true;
      }
    }
    // Cancel what still runs and wait, uncancellably, until it has unwound.
    for (std::size_t i = 0; i < count; ++i) {
      if (state->running[i]) state->cancel[i].emit(boost::asio::cancellation_type::terminal);
    }
    const bool throw_if_cancelled = co_await boost::asio::this_coro::throw_if_cancelled();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    {
      std::unique_lock lock(state->mutex);
      while (any_running(*state)) co_await state->list.wait(lock, std::nullopt, false);
    }
    co_await boost::asio::this_coro::throw_if_cancelled(throw_if_cancelled);
    if (cancelled) detail::throw_cancelled();
    if (state->error) std::rethrow_exception(std::exchange(state->error, nullptr));

    std::size_t pick = random_(completed(*state));
    std::optional<Ready> chosen;
    take_nth(*state, pick, chosen, std::make_index_sequence<count>{});
    co_return std::move(*chosen);
  }

 private:
  struct State {
    std::mutex mutex;
    detail::WaitList list;
    std::tuple<std::optional<R>...> results;
    std::array<bool, count> running{};
    std::array<boost::asio::cancellation_signal, count> cancel;
    std::exception_ptr error;
  };

  template <std::size_t I>
  bool has_result(const State& s) const {
    return std::get<I>(s.results).has_value();
  }
  bool holds_result(const State& s, std::size_t i) const {
    bool found = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) { ((i == I ? (found = has_result<I>(s)) : false), ...); }
    (std::make_index_sequence<count>{});
    return found;
  }
  std::size_t completed(const State& s) const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < count; ++i) n += holds_result(s, i) ? 1 : 0;
    return n;
  }
  static bool any_running(const State& s) {
    for (bool r : s.running) {
      if (r) return true;
    }
    return false;
  }

  // Hands out the pick-th completed result (in branch order) and empties its slot.
  template <std::size_t... I>
  static void take_nth(State& s, std::size_t pick, std::optional<Ready>& out, std::index_sequence<I...>) {
    std::size_t seen = 0;
    (
        [&] {
          auto& slot = std::get<I>(s.results);
          if (out || !slot) return;
          if (seen++ == pick) {
            out.emplace(std::in_place_index<I>, std::move(*slot));
            slot.reset();
          }
        }(),
        ...);
  }

  template <std::size_t I>
  void arm_one(const boost::asio::any_io_executor& executor) {
    auto state = state_;
    {
      std::lock_guard lock(state->mutex);
      if (std::get<I>(state->results) || state->running[I]) return;
      state->running[I] = true;
    }
    Task<std::tuple_element_t<I, std::tuple<R...>>> wait = std::get<I>(branches_)();
    boost::asio::co_spawn(
        executor, std::move(wait),
        boost::asio::bind_cancellation_slot(
            state->cancel[I].slot(), [state, executor](std::exception_ptr error, auto value) mutable {
              {
                std::lock_guard lock(state->mutex);
                state->running[I] = false;
                if (!error) {
                  std::get<I>(state->results).emplace(std::move(value));
                } else if (!detail::is_operation_aborted(error) && !state->error) {
                  state->error = error;
                }
                state->list.notify_all();
              }
              // The signal must outlive the child's coroutine frame, which is
              // destroyed after this handler returns.
              boost::asio::post(executor, [state] {});
            }));
  }
  void arm(std::size_t i, const boost::asio::any_io_executor& executor) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((i == I ? (arm_one<I>(executor), true) : false), ...);
    }
    (std::make_index_sequence<count>{});
  }

  RandomSource random_;
  std::tuple<std::function<Task<R>()>...> branches_;
  std::shared_ptr<State> state_;
};

}  // namespace quillo::runtime

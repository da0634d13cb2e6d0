// A stop signal: a watched boolean, initially false, with one sender and any number of
// receivers. Raising it means sending true. A receiver counts the sender being dropped without
// raising as a stop as well, so the work it stops cannot outlive whoever could have stopped it.
//
//   auto [stop, on_stop] = stop_signal();
//   co_await on_stop.stopped();    // in the worker: returns once raised or dropped
//   stop.raise();                  // from any thread; never blocks
#pragma once

#include <utility>

#include "runtime/runtime.hpp"

namespace quillo::runtime {

class StopSignalSender {
 public:
  explicit StopSignalSender(WatchSender<bool> sender) : sender_(std::move(sender)) {}
  // Wakes every receiver; a signal nobody watches any more is raised all the same.
  void raise() { sender_.send(true); }

 private:
  WatchSender<bool> sender_;
};

// Copies share the signal; none of the calls consumes anything, so they may be repeated.
class StopSignalReceiver {
 public:
  explicit StopSignalReceiver(WatchReceiver<bool> receiver) : receiver_(std::move(receiver)) {}

  // True once the sender raised the signal (a dropped sender does not count here).
  bool raised() const { return receiver_.borrow(); }

  // Completes once the signal was raised or its sender is gone; at once when either happened.
  // The wait holds its own copy, so this receiver need not outlive it.
  Task<void> stopped() const { return wait_stopped(receiver_); }

 private:
  // The copy's mark is the creation's: every send since then is news to it.
  // (Written without a co_await inside a loop condition: g++ 12 miscompiles that form.)
  static Task<void> wait_stopped(WatchReceiver<bool> probe) {
    for (;;) {
      if (probe.borrow()) co_return;
      const bool sender_alive = co_await probe.changed();
      if (!sender_alive) co_return;
    }
  }

  WatchReceiver<bool> receiver_;
};

inline std::pair<StopSignalSender, StopSignalReceiver> stop_signal() {
  auto [sender, receiver] = watch<bool>(false);
  return {StopSignalSender(std::move(sender)), StopSignalReceiver(std::move(receiver))};
}

}  // namespace quillo::runtime

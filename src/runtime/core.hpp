// Internals of the run time shared by its source files: the run time's state, its timer queue
// and the node that represents one suspended waiter. Not included outside src/runtime/.
#pragma once

#include "runtime/runtime.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>
#include <vector>

namespace quillo::runtime::detail {

using WakeHandler = boost::asio::any_completion_handler<void(boost::system::error_code, Wake)>;

// Deadlines of suspended waiters. In real mode a thread sleeps until the earliest one; in
// virtual mode the driver fires them when nothing else can run.
class TimerQueue {
 public:
  using Queue = std::multimap<TimePoint, std::shared_ptr<WaitNode>>;

  void arm(const std::shared_ptr<WaitNode>& node, TimePoint deadline);
  void disarm(WaitNode& node);
  // Virtual mode: moves `clock` to the earliest deadline and fires every waiter due then.
  // False when no deadline is pending.
  bool advance(std::atomic<Clock::rep>& clock);
  // Real mode: the timer thread's loop, until stop().
  void run();
  void stop();
  // Fires everything left (used at shutdown, after the threads are gone).
  void clear();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  Queue queue_;
};

class RuntimeCore : public std::enable_shared_from_this<RuntimeCore> {
 public:
  RuntimeCore(Runtime& owner, Runtime::Options options);

  void start();
  void shutdown();

  TimePoint now() const;
  boost::asio::io_context& io() { return *io_; }
  bool is_virtual() const { return options_.virtual_time; }
  // Virtual mode: moves the clock forward (the clock never goes back; due timers fire when the
  // driver next looks at them).
  void advance_virtual(Duration duration) {
    if (options_.virtual_time && duration.count() > 0) virtual_now_.fetch_add(duration.count());
  }
  Runtime& owner() const { return owner_; }

  void add_io_guard() { io_guards_.fetch_add(1); }
  void remove_io_guard() { io_guards_.fetch_sub(1); }

  void register_waiter(WaitNode& node);
  void unregister_waiter(WaitNode& node);

  TimerQueue timers;
  boost::asio::thread_pool blocking;

 private:
  void run_worker();
  void run_virtual_driver();
  void destroy_pending_waiters();

  Runtime& owner_;
  Runtime::Options options_;
  std::optional<boost::asio::io_context> io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::atomic<Clock::rep> virtual_now_;
  std::atomic<int> io_guards_{0};
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
  std::thread timer_thread_;

  std::mutex registry_mutex_;
  WaitNode* registry_head_ = nullptr;
};

// The run time whose thread this is (worker or virtual driver), else nullptr.
RuntimeCore* current_core();

// One suspended waiter: either a task (the completion handler that resumes it) or a blocked
// thread (a condition variable). Exactly one party claims it (a notify, its deadline, its
// cancellation, or shutdown); the claimer takes it off its WaitList and wakes it.
struct WaitNode : std::enable_shared_from_this<WaitNode> {
  WaitNode() = default;
  WaitNode(const WaitNode&) = delete;
  WaitNode& operator=(const WaitNode&) = delete;
  ~WaitNode();

  // True for the one caller that gets to wake this node.
  bool claim() { return !claimed.exchange(true, std::memory_order_acq_rel); }
  // Wakes a node claimed by notify (owner's mutex held, node already unlinked).
  void wake_notified();
  // Claims and wakes from outside the owner's mutex (deadline, cancellation).
  void expire(boost::system::error_code error, Wake wake);
  // Resumes the task on its executor; called once, after claiming and unlinking.
  void complete(boost::system::error_code error, Wake wake);

  std::atomic<bool> claimed{false};

  // WaitList membership, guarded by *owner.
  std::mutex* owner = nullptr;
  WaitList* list = nullptr;
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;

  // A blocked thread.
  std::condition_variable* blocked = nullptr;
  bool woken = false;

  // A suspended task.
  std::shared_ptr<RuntimeCore> core;
  WakeHandler handler;
  boost::asio::any_io_executor executor;  // the task's (its strand)
  boost::asio::cancellation_slot slot;
  bool has_deadline = false;
  bool armed = false;  // guarded by the timer queue's mutex
  TimerQueue::Queue::iterator timer_entry;
  WaitNode* registry_prev = nullptr;  // guarded by the core's registry mutex
  WaitNode* registry_next = nullptr;
  bool registered = false;

  // Room for the one posted wake-up, so that waking a task from a device callback thread
  // allocates nothing.
  alignas(std::max_align_t) unsigned char wake_storage[256];
  bool wake_storage_used = false;
};

}  // namespace quillo::runtime::detail

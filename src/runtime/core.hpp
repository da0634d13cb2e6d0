// Internals of the run time shared by its source files: the run time's state, its timer queue
// and the node that represents one suspended waiter. Not included outside src/runtime/.
#pragma once

#include "runtime/runtime.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <thread>
#include <type_traits>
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

// Work that a thread outside the run time hands in (see RuntimeCore::hand_in).
struct InboxItem {
  InboxItem() = default;
  InboxItem(const InboxItem&) = delete;
  InboxItem& operator=(const InboxItem&) = delete;
  virtual ~InboxItem() = default;
  // On a run-time thread; may delete the item.
  virtual void deliver() = 0;
  // At shutdown, for an item never delivered; may delete the item.
  virtual void discard() = 0;

  InboxItem* inbox_next = nullptr;
};

class RuntimeCore : public std::enable_shared_from_this<RuntimeCore> {
 public:
  RuntimeCore(Runtime& owner, Runtime::Options options);
  ~RuntimeCore();
  RuntimeCore(const RuntimeCore&) = delete;
  RuntimeCore& operator=(const RuntimeCore&) = delete;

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

  // From a thread outside the run time (the keyboard hook's, a device callback's; not its own
  // timer and blocking-pool threads, which post directly as before): queues
  // `item` without a lock and wakes the run time through an eventfd, so the caller never waits
  // for the io_context's lock or a worker's condition variable, which a busy run time can hold
  // for milliseconds. The items are delivered in the order they came. False, with `item`
  // untouched, when the run time takes none (virtual time, or after shutdown): post directly.
  bool hand_in(InboxItem& item);
  // Whether hand_in would take an item from this thread now.
  bool takes_hand_in() const;
  // The same for a callable (an rvalue, left as it is when false), run on a run-time thread;
  // destroyed unrun when the run time stops first.
  template <class F>
  requires(!std::is_lvalue_reference_v<F>) bool hand_in_call(F&& call) {
    if (!inbox_open_.load(std::memory_order_acquire)) return false;
    struct Call final : InboxItem {
      explicit Call(F&& f) : f(std::forward<F>(f)) {}
      void deliver() override {
        std::unique_ptr<Call> self(this);
        f();
      }
      void discard() override { delete this; }
      std::decay_t<F> f;
    };
    auto* item = new Call(std::forward<F>(call));
    if (!hand_in(*item)) item->discard();  // stopped in between: as a post to a stopped run time
    return true;
  }

  TimerQueue timers;
  boost::asio::thread_pool blocking;

 private:
  void run_worker();
  void run_virtual_driver();
  void destroy_pending_waiters();
  void wait_for_inbox();
  void deliver_inbox();
  void discard_inbox();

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

  // The items handed in, newest first; the eventfd that wakes the run time for them, open
  // (and waited on) in real time only.
  std::atomic<InboxItem*> inbox_head_{nullptr};
  std::atomic<bool> inbox_open_{false};
  int inbox_fd_ = -1;
  std::optional<boost::asio::posix::stream_descriptor> inbox_wait_;
};

// The run time whose thread this is (worker or virtual driver), else nullptr.
RuntimeCore* current_core();

// One suspended waiter: either a task (the completion handler that resumes it) or a blocked
// thread (a condition variable). Exactly one party claims it (a notify, its deadline, its
// cancellation, or shutdown); the claimer takes it off its WaitList and wakes it.
struct WaitNode : std::enable_shared_from_this<WaitNode>, InboxItem {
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
  // Runs the task's handler (on its executor).
  void resume(boost::system::error_code error, Wake wake);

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

  // A wake-up handed in from outside the run time: what it resumes with, and the node's own
  // reference while it waits in the inbox.
  boost::system::error_code inbox_error;
  Wake inbox_wake = Wake::notified;
  std::shared_ptr<WaitNode> inbox_self;
  void deliver() override;
  void discard() override;

  // Room for the one posted wake-up, so that waking a task from a device callback thread
  // allocates nothing.
  alignas(std::max_align_t) unsigned char wake_storage[256];
  bool wake_storage_used = false;
};

}  // namespace quillo::runtime::detail

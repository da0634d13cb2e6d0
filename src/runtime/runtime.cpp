// The run time: worker threads (or the virtual-time driver), timers, task roots, blocking
// jobs and time-outs.
#include "runtime/core.hpp"

#include "log/log.hpp"
#include "runtime/thread_rules.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <sys/eventfd.h>
#include <unistd.h>

namespace quillo::runtime {
namespace detail {
namespace {

thread_local RuntimeCore* this_thread_core = nullptr;
// The run time whose timer or blocking-pool thread this is: those post their wake-ups directly.
thread_local RuntimeCore* this_thread_helper_of = nullptr;

}  // namespace

bool is_operation_aborted(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

RuntimeCore* current_core() { return this_thread_core; }

[[noreturn]] void throw_cancelled() {
  throw boost::system::system_error(boost::asio::error::operation_aborted, "runtime wait");
}

void expect_blocking_allowed(const char* what) {
  if (this_thread_core) throw std::logic_error(std::string(what) + " called on a run-time thread");
  assert_may_block(what);
}

void check_capacity(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("runtime::channel: capacity must be at least 1");
}

// ---------------------------------------------------------------------------------------------
// TimerQueue

void TimerQueue::arm(const std::shared_ptr<WaitNode>& node, TimePoint deadline) {
  std::lock_guard lock(mutex_);
  const bool earliest = queue_.empty() || deadline < queue_.begin()->first;
  node->timer_entry = queue_.emplace(deadline, node);
  node->armed = true;
  if (earliest) changed_.notify_one();
}

void TimerQueue::disarm(WaitNode& node) {
  std::shared_ptr<WaitNode> entry;  // released outside the lock
  std::lock_guard lock(mutex_);
  if (!node.armed) return;
  node.armed = false;
  entry = std::move(node.timer_entry->second);
  queue_.erase(node.timer_entry);
}

bool TimerQueue::advance(std::atomic<Clock::rep>& clock) {
  std::vector<std::shared_ptr<WaitNode>> due;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return false;
    const TimePoint at = queue_.begin()->first;
    if (at.time_since_epoch().count() > clock.load()) clock.store(at.time_since_epoch().count());
    while (!queue_.empty() && queue_.begin()->first <= at) {
      auto node = std::move(queue_.begin()->second);
      node->armed = false;
      queue_.erase(queue_.begin());
      due.push_back(std::move(node));
    }
  }
  for (auto& node : due) node->expire({}, Wake::timed_out);
  return true;
}

void TimerQueue::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (queue_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const TimePoint at = queue_.begin()->first;
    if (Clock::now() < at) {
      changed_.wait_until(lock, at);
      continue;
    }
    std::vector<std::shared_ptr<WaitNode>> due;
    const TimePoint now = Clock::now();
    while (!queue_.empty() && queue_.begin()->first <= now) {
      auto node = std::move(queue_.begin()->second);
      node->armed = false;
      queue_.erase(queue_.begin());
      due.push_back(std::move(node));
    }
    lock.unlock();
    for (auto& node : due) node->expire({}, Wake::timed_out);
    due.clear();
    lock.lock();
  }
}

void TimerQueue::stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  changed_.notify_all();
}

void TimerQueue::clear() {
  Queue left;
  {
    std::lock_guard lock(mutex_);
    for (auto& [at, node] : queue_) node->armed = false;
    left.swap(queue_);
  }
}

// ---------------------------------------------------------------------------------------------
// RuntimeCore

RuntimeCore::RuntimeCore(Runtime& owner, Runtime::Options options)
    : blocking(std::max<std::size_t>(2, options.threads)),
      owner_(owner),
      options_(options),
      virtual_now_(Clock::now().time_since_epoch().count()) {
  io_.emplace(options_.virtual_time ? 1 : static_cast<int>(std::max<std::size_t>(1, options_.threads)));
  work_.emplace(io_->get_executor());
}

RuntimeCore::~RuntimeCore() {
  if (inbox_wait_) (void)inbox_wait_->release();
  inbox_wait_.reset();
  if (inbox_fd_ >= 0) ::close(inbox_fd_);
}

void RuntimeCore::start() {
  if (options_.virtual_time) {
    threads_.emplace_back([this] { run_virtual_driver(); });
    return;
  }
  // Virtual time keeps direct posts: its driver must see every pending wake-up in the
  // io_context before it moves the clock.
  inbox_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (inbox_fd_ >= 0) {
    inbox_wait_.emplace(*io_, inbox_fd_);
    inbox_open_.store(true, std::memory_order_release);
    wait_for_inbox();
  } else {
    log::warn("quillovoice_lib", "runtime: no eventfd ({}); outside wake-ups post directly",
              std::strerror(errno));
  }
  timer_thread_ = std::thread([this] {
    this_thread_helper_of = this;
    timers.run();
  });
  const std::size_t count = std::max<std::size_t>(1, options_.threads);
  for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { run_worker(); });
}

TimePoint RuntimeCore::now() const {
  if (!options_.virtual_time) return Clock::now();
  return TimePoint(Duration(virtual_now_.load()));
}

void RuntimeCore::run_worker() {
  this_thread_core = this;
  const NoBlockingScope no_blocking("run-time worker");
  while (!stopping_.load()) {
    try {
      io_->run();
      break;
    } catch (const std::exception& e) {
      log::error("quillovoice_lib", "runtime: handler threw: {}", e.what());
    }
  }
  this_thread_core = nullptr;
}

// Virtual time: run everything runnable; when nothing is, let outside work (I/O under an
// IoGuard) have io_grace of real time, then jump the clock to the next deadline.
void RuntimeCore::run_virtual_driver() {
  this_thread_core = this;
  const NoBlockingScope no_blocking("run-time worker");
  auto& io = *io_;
  while (!stopping_.load()) {
    try {
      if (io.poll() > 0) continue;
      if (stopping_.load()) break;
      if (io_guards_.load() > 0 && io.run_one_for(options_.io_grace) > 0) continue;
      if (stopping_.load()) break;
      if (timers.advance(virtual_now_)) continue;
      io.run_one();  // only outside threads can make work now
    } catch (const std::exception& e) {
      log::error("quillovoice_lib", "runtime: handler threw: {}", e.what());
    }
  }
  this_thread_core = nullptr;
}

bool RuntimeCore::takes_hand_in() const {
  return this_thread_helper_of != this && inbox_open_.load(std::memory_order_acquire);
}

bool RuntimeCore::hand_in(InboxItem& item) {
  if (!takes_hand_in()) return false;
  InboxItem* head = inbox_head_.load(std::memory_order_relaxed);
  do {
    item.inbox_next = head;
  } while (
      !inbox_head_.compare_exchange_weak(head, &item, std::memory_order_release, std::memory_order_relaxed));
  // Only the first item into an empty inbox wakes it: the delivery takes all it finds.
  if (!head) {
    const std::uint64_t one = 1;
    while (::write(inbox_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  return true;
}

void RuntimeCore::wait_for_inbox() {
  inbox_wait_->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                          [this](const boost::system::error_code& error) {
                            if (error) return;
                            deliver_inbox();
                            wait_for_inbox();
                          });
}

void RuntimeCore::deliver_inbox() {
  std::uint64_t count = 0;
  while (::read(inbox_fd_, &count, sizeof count) < 0 && errno == EINTR) {
  }
  InboxItem* newest_first = inbox_head_.exchange(nullptr, std::memory_order_acquire);
  InboxItem* oldest_first = nullptr;
  while (newest_first) {
    InboxItem* next = newest_first->inbox_next;
    newest_first->inbox_next = oldest_first;
    oldest_first = newest_first;
    newest_first = next;
  }
  while (oldest_first) {
    InboxItem* next = oldest_first->inbox_next;
    try {
      oldest_first->deliver();
    } catch (const std::exception& e) {
      log::error("quillovoice_lib", "runtime: a handed-in wake-up failed: {}", e.what());
    }
    oldest_first = next;
  }
}

void RuntimeCore::discard_inbox() {
  inbox_open_.store(false, std::memory_order_release);
  InboxItem* items = inbox_head_.exchange(nullptr, std::memory_order_acquire);
  while (items) {
    InboxItem* next = items->inbox_next;
    items->discard();
    items = next;
  }
  // The descriptor stays open until the core goes: a late hand_in may still write to it.
  if (inbox_wait_) (void)inbox_wait_->release();
  inbox_wait_.reset();
}

void RuntimeCore::register_waiter(WaitNode& node) {
  std::lock_guard lock(registry_mutex_);
  node.registry_prev = nullptr;
  node.registry_next = registry_head_;
  if (registry_head_) registry_head_->registry_prev = &node;
  registry_head_ = &node;
  node.registered = true;
}

void RuntimeCore::unregister_waiter(WaitNode& node) {
  std::lock_guard lock(registry_mutex_);
  if (!node.registered) return;
  if (node.registry_prev) {
    node.registry_prev->registry_next = node.registry_next;
  } else {
    registry_head_ = node.registry_next;
  }
  if (node.registry_next) node.registry_next->registry_prev = node.registry_prev;
  node.registered = false;
}

// With every thread gone, destroys the handlers of tasks still suspended in a wait: those no
// one has woken, and those woken whose resumption was posted but will never run. That destroys
// their coroutine frames (through the io_context), which runs their destructors and breaks the
// cycle node -> handler -> frame -> node (and with it node -> core). Nodes are claimed first, so
// a frame destroyed later, which closes a channel or ends a task, wakes none of them.
void RuntimeCore::destroy_pending_waiters() {
  std::vector<std::shared_ptr<WaitNode>> nodes;
  {
    std::lock_guard lock(registry_mutex_);
    for (WaitNode* n = registry_head_; n; n = n->registry_next) {
      // (A node whose last owner is letting go is on its way out of the registry.)
      if (auto node = n->weak_from_this().lock()) nodes.push_back(std::move(node));
    }
  }
  std::vector<std::shared_ptr<WaitNode>> unclaimed;
  for (auto& node : nodes) {
    if (node->claim()) unclaimed.push_back(node);
  }
  for (auto& node : unclaimed) {
    std::lock_guard lock(*node->owner);
    if (node->list) node->list->unlink(node.get());
  }
  for (auto& node : nodes) {
    timers.disarm(*node);
    if (node->slot.is_connected()) node->slot.clear();
    auto handler = std::move(node->handler);
  }
}

void RuntimeCore::shutdown() {
  stopping_.store(true);
  work_.reset();
  io_->stop();
  timers.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  if (timer_thread_.joinable()) timer_thread_.join();
  blocking.stop();
  blocking.join();
  destroy_pending_waiters();
  discard_inbox();
  timers.clear();
  io_.reset();
}

// ---------------------------------------------------------------------------------------------
// Tasks

// What a running task needs for abort(): its strand and the signal bound to its root. Dropped
// by the TaskCore when the task finishes, so a handle that outlives the run time holds nothing
// of the io_context.
struct TaskControl {
  explicit TaskControl(RuntimeCore& core) : strand(boost::asio::make_strand(core.io())) {}
  boost::asio::strand<boost::asio::io_context::executor_type> strand;
  boost::asio::cancellation_signal signal;
  std::atomic<bool> abort_requested{false};
};

TaskCore::TaskCore() = default;
TaskCore::~TaskCore() = default;

void TaskCore::abort() {
  std::shared_ptr<TaskControl> control;
  {
    std::lock_guard lock(mutex_);
    if (finished_ || !control_) return;
    control = control_;
  }
  control->abort_requested.store(true);
  // The signal is emitted on the task's strand, where its waits install their handlers.
  boost::asio::post(control->strand, [self = shared_from_this(), control] {
    {
      std::lock_guard lock(self->mutex_);
      if (self->finished_) return;
    }
    control->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

void TaskCore::throw_if_aborted() const {
  if (control_ && control_->abort_requested.load()) throw_cancelled();
}

bool TaskCore::is_finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

Task<void> TaskCore::join() {
  auto self = shared_from_this();
  std::unique_lock lock(mutex_);
  while (!finished_) co_await joiners_.wait(lock);
}

void TaskCore::wait_blocking() {
  expect_blocking_allowed("TaskHandle::wait");
  std::unique_lock lock(mutex_);
  while (!finished_) joiners_.wait_blocking(lock);
}

void TaskCore::store_exception(std::exception_ptr error) {
  exception_ = error;
  if (control_ && control_->abort_requested.load() && is_operation_aborted(error)) {
    store_error(TaskError{TaskError::aborted, {}});
    return;
  }
  std::string message;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "unknown exception";
  }
  if (log_failures_) log::error("quillovoice_lib", "task failed: {}", message);
  store_error(TaskError{TaskError::failed, std::move(message)});
}

void TaskCore::finish() {
  std::shared_ptr<TaskControl> control;  // released outside the lock
  std::lock_guard lock(mutex_);
  finished_ = true;
  control = std::move(control_);
  joiners_.notify_all();
}

void TaskCore::abandon() {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
  }
  exception_ = std::make_exception_ptr(
      boost::system::system_error(boost::asio::error::operation_aborted, "runtime stopped"));
  store_error(TaskError{TaskError::aborted, {}});
  finish();
}

std::exception_ptr TaskCore::exception() const {
  std::lock_guard lock(mutex_);
  return exception_;
}

namespace {

// The completion handler of a task's root. It is destroyed without being called when the run
// time goes away with the task suspended or never started; the task is then abandoned.
class RootCompletion {
 public:
  RootCompletion(std::shared_ptr<TaskCore> task, std::shared_ptr<TaskControl> control)
      : task_(std::move(task)), control_(std::move(control)) {}
  RootCompletion(RootCompletion&&) noexcept = default;
  RootCompletion& operator=(RootCompletion&&) = delete;
  ~RootCompletion() {
    if (task_) task_->abandon();
  }

  TaskControl& control() const { return *control_; }

  void operator()(std::exception_ptr error) {
    // run_task catches everything; this is only reached by a failure to start.
    if (error) log::error("quillovoice_lib", "task failed to run");
    task_.reset();
    // The coroutine's cancellation state lives in the signal's slot, so the signal must outlive
    // the coroutine: let go of it one strand turn later, once Asio is done with it.
    auto strand = control_->strand;
    boost::asio::post(strand, [control = std::move(control_)] {});
  }

 private:
  std::shared_ptr<TaskCore> task_;
  std::shared_ptr<TaskControl> control_;
};

}  // namespace

void spawn_root(RuntimeCore& core, std::shared_ptr<TaskCore> task, Task<void> body, bool log_failures) {
  task->log_failures_ = log_failures;
  auto control = std::make_shared<TaskControl>(core);
  task->control_ = control;
  auto strand = control->strand;
  // Posted, so the task never starts inside spawn() (co_spawn alone would run it inline up to
  // its first wait when called from a run-time thread).
  auto start = [strand, body = std::move(body), done = RootCompletion(std::move(task), control)]() mutable {
    auto& signal = done.control().signal;
    boost::asio::co_spawn(strand, std::move(body),
                          boost::asio::bind_cancellation_slot(signal.slot(), std::move(done)));
  };
  auto post = [strand, start = std::move(start)]() mutable { boost::asio::post(strand, std::move(start)); };
  // From outside the run time the post waits in the inbox: the spawning thread never waits.
  if (current_core() != &core && core.hand_in_call(std::move(post))) return;
  post();
}

// ---------------------------------------------------------------------------------------------
// Blocking jobs and time-outs

Task<void> run_blocking(RuntimeCore& core, std::move_only_function<void()> job) {
  struct Done {
    std::mutex mutex;
    WaitList list;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  core.add_io_guard();  // released by the job itself, after it has reported
  boost::asio::post(core.blocking, [done, job = std::move(job), core = core.shared_from_this()]() mutable {
    this_thread_helper_of = core.get();
    job();
    job = nullptr;
    {
      std::lock_guard lock(done->mutex);
      done->done = true;
      done->list.notify_all();
    }
    core->remove_io_guard();
  });
  std::unique_lock lock(done->mutex);
  while (!done->done) co_await done->list.wait(lock);
}

Task<bool> run_with_timeout(Duration limit, Task<void> inner) {
  RuntimeCore* core = current_core();
  if (!core) throw std::logic_error("runtime::timeout must run in a task on a Runtime");
  const TimePoint deadline = core->now() + limit;

  struct Child {
    std::mutex mutex;
    WaitList list;
    bool done = false;
    std::exception_ptr error;
    boost::asio::cancellation_signal cancel;
  };
  auto child = std::make_shared<Child>();
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(
      executor, std::move(inner),
      boost::asio::bind_cancellation_slot(child->cancel.slot(), [child, executor](std::exception_ptr error) {
        {
          std::lock_guard lock(child->mutex);
          child->done = true;
          child->error = error;
          child->list.notify_all();
        }
        // As for task roots: the signal outlives the child's coroutine.
        boost::asio::post(executor, [child] {});
      }));

  bool cancelled = false;
  {
    std::unique_lock lock(child->mutex);
    try {
      while (!child->done) {
        if (co_await child->list.wait(lock, deadline) == Wake::timed_out) break;
      }
    } catch (const boost::system::system_error& e) {
      if (e.code() != boost::asio::error::operation_aborted) throw;
      cancelled = true;
    }
    if (!lock.owns_lock()) lock.lock();
    if (child->done && !cancelled) {
      if (child->error) std::rethrow_exception(child->error);
      co_return true;
    }
  }

  // Out of time (or this task was cancelled): cancel the child and wait, uncancellably, until
  // it has unwound.
  child->cancel.emit(boost::asio::cancellation_type::terminal);
  const bool throw_if_cancelled = co_await boost::asio::this_coro::throw_if_cancelled();
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  {
    std::unique_lock lock(child->mutex);
    while (!child->done) co_await child->list.wait(lock, std::nullopt, false);
  }
  co_await boost::asio::this_coro::throw_if_cancelled(throw_if_cancelled);
  if (cancelled) throw_cancelled();
  if (child->error && !is_operation_aborted(child->error)) std::rethrow_exception(child->error);
  co_return false;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Runtime

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : core_(std::make_shared<detail::RuntimeCore>(*this, options)) {
  core_->start();
}

Runtime::~Runtime() { core_->shutdown(); }

boost::asio::any_io_executor Runtime::executor() const { return core_->io().get_executor(); }

Runtime* Runtime::current() {
  auto* core = detail::current_core();
  return core ? &core->owner() : nullptr;
}

TimePoint Runtime::now() const { return core_->now(); }

IoGuard::IoGuard() {
  if (auto* core = detail::current_core()) {
    core_ = core->shared_from_this();
    core_->add_io_guard();
  }
}

IoGuard::~IoGuard() {
  if (core_) core_->remove_io_guard();
}

TimePoint now() {
  auto* core = detail::current_core();
  return core ? core->now() : Clock::now();
}

Task<void> sleep_until(TimePoint deadline) {
  std::mutex mutex;
  detail::WaitList list;
  std::unique_lock lock(mutex);
  while (co_await list.wait(lock, deadline) != detail::Wake::timed_out) {
  }
}

Task<void> sleep_for(Duration duration) { co_await sleep_until(now() + duration); }

}  // namespace quillo::runtime

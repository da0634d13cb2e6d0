// The asynchronous run time: tasks, time, channels, one-shots, watches and semaphores.
//
// Every task of the program runs on a Runtime. A task is a Boost.Asio coroutine
// (`Task<T>`); it is started with Runtime::spawn and awaits the primitives below.
//
//   runtime::Runtime rt;                                   // 4 worker threads
//   auto [tx, rx] = runtime::channel<int>(16);
//   auto h = rt.spawn(consume(std::move(rx)));             // Task<void> consume(Receiver<int>)
//   tx.try_send(1);                                        // from any thread, never blocks
//   auto r = co_await runtime::timeout(5s, rx.recv());     // inside a task
//
// Rules that hold for every wait in this header (recv, send, wait, changed, join, acquire,
// sleep, spawn_blocking):
//  - It must be awaited by a task running on a Runtime (one started by spawn / block_on, or
//    spawned with co_spawn on Runtime::executor()).
//  - It is cancellable: TaskHandle::abort() and timeout() end it by throwing
//    boost::system::system_error with boost::asio::error::operation_aborted, which unwinds the
//    coroutine (RAII runs). A cancelled wait leaves the primitive as if it had never been
//    called: a cancelled recv loses no item, a cancelled acquire holds no permit, a wake-up
//    that raced with the cancellation is passed on to the next waiter.
//  - Once a task is aborted, every later wait in it throws at once.
//
// g++ 12 destroys a lambda temporary that appears inside a co_await expression twice (a
// compiler bug; plain temporaries are fine). When the lambda captures anything with a
// destructor (a string, a shared_ptr, a moved-in callable), bind it to a local first:
//   auto job = [path = std::move(path)] { return read_file(path); };   // not inside co_await
//   auto text = co_await rt.spawn_blocking(std::move(job));
//
// Blocking calls (block_on, TaskHandle::wait, recv_blocking) are for threads that are not
// run-time threads (main, tests, device callbacks); they throw std::logic_error when called
// on a run-time thread, where they could never be woken.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace quillo::runtime {

template <class T = void>
using Task = boost::asio::awaitable<T>;

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;

struct TaskError {
  enum Kind { aborted, failed } kind;
  std::string message;  // failed: the exception's what(); aborted: empty
};

// The outcome of a task: its value, or why it produced none.
template <class T>
using TaskResult = std::expected<T, TaskError>;

struct TimedOut {};

class Runtime;
template <class T>
class TaskHandle;
template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

namespace detail {

class RuntimeCore;
struct WaitNode;

enum class Wake { notified, timed_out };

// An asynchronous condition variable: a FIFO of suspended waiters guarded by the mutex of the
// state they wait on. Every primitive in this header is a piece of state plus a mutex plus one
// or more WaitLists. The pattern is: lock, check the condition, wait (which releases the lock
// while suspended and holds it again on return), check again.
class WaitList {
 public:
  // Called, with the state's mutex held, when a waiter was woken by notify_one() but turned
  // out to be cancelled: it must hand the wake-up on. Default: notify_one() again.
  using Unclaimed = void (*)(void* context);

  WaitList() = default;
  WaitList(Unclaimed on_unclaimed, void* context) : on_unclaimed_(on_unclaimed), context_(context) {}
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  ~WaitList() = default;

  // Suspends the calling task until notified or until `deadline` on the run time's clock.
  // `lock` must hold the state's mutex. Throws operation_aborted when cancelled (unless
  // `cancellable` is false, which only the run time itself uses).
  Task<Wake> wait(std::unique_lock<std::mutex>& lock, std::optional<TimePoint> deadline = std::nullopt,
                  bool cancellable = true);
  // The same for a thread that is not a run-time thread; `deadline` is on the real steady clock.
  Wake wait_blocking(std::unique_lock<std::mutex>& lock, std::optional<TimePoint> deadline = std::nullopt);

  // Both are called with the state's mutex held; neither blocks nor allocates.
  bool notify_one();  // wakes the longest-waiting waiter; false when there was none
  void notify_all();

 private:
  friend struct WaitNode;
  friend class RuntimeCore;
  void link(WaitNode* node);
  void unlink(WaitNode* node);
  void pass_on();

  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
  Unclaimed on_unclaimed_ = nullptr;
  void* context_ = nullptr;
};

// Throws the error every cancelled wait throws.
[[noreturn]] void throw_cancelled();
// Throws std::logic_error when the calling thread is a run-time thread.
void expect_blocking_allowed(const char* what);

// The non-template half of a spawned task: completion, joining and abort.
struct TaskControl;
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  TaskCore();
  virtual ~TaskCore();
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;

  void abort();
  void throw_if_aborted() const;
  bool is_finished() const;
  Task<void> join();
  void wait_blocking();

  // Records an exception that escaped the task: aborted when abort() caused it, otherwise
  // failed (and logged when the task was spawned, not block_on'd).
  void store_exception(std::exception_ptr error);
  // Marks the task finished and wakes everyone waiting for it. The result is stored first.
  void finish();
  // Marks the task aborted, unless it finished: used when the run time is destroyed with the
  // task suspended or not yet started.
  void abandon();
  std::exception_ptr exception() const;

 protected:
  virtual void store_error(TaskError error) = 0;

 private:
  friend void spawn_root(RuntimeCore& core, std::shared_ptr<TaskCore> task, Task<void> body,
                         bool log_failures);
  mutable std::mutex mutex_;
  WaitList joiners_;
  bool finished_ = false;
  bool log_failures_ = true;
  std::exception_ptr exception_;
  std::shared_ptr<TaskControl> control_;
};

template <class T>
class TaskState final : public TaskCore {
 public:
  ~TaskState() override = default;
  std::optional<TaskResult<T>> result;

  TaskResult<T> take_result() {
    if constexpr (std::is_void_v<T> || std::is_copy_constructible_v<T>) {
      return *result;
    } else {
      return std::move(*result);
    }
  }

 protected:
  void store_error(TaskError error) override { result.emplace(std::unexpect, std::move(error)); }
};

template <class T>
Task<void> run_task(Task<T> task, std::shared_ptr<TaskState<T>> state) {
  try {
    state->throw_if_aborted();  // aborted before it first ran: it does not run at all
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      state->result.emplace();
    } else {
      state->result.emplace(co_await std::move(task));
    }
  } catch (...) {
    state->store_exception(std::current_exception());
  }
  state->finish();
}

void spawn_root(RuntimeCore& core, std::shared_ptr<TaskCore> task, Task<void> body, bool log_failures);

// spawn_blocking's result, written on the blocking pool and read by the awaiting task.
template <class R>
struct BlockingOutcome {
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
  std::exception_ptr error;

  template <class F>
  void run(F& f) {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        value = true;
      } else {
        value.emplace(f());
      }
    } catch (...) {
      error = std::current_exception();
    }
  }
  R take() {
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<R>) return std::move(*value);
  }
};

Task<void> run_blocking(RuntimeCore& core, std::move_only_function<void()> job);

// Runs `inner` as a child task; true when it finished within `limit`. Otherwise the child is
// cancelled, its unwinding awaited, and false returned.
Task<bool> run_with_timeout(Duration limit, Task<void> inner);

template <class T, class Out>
Task<void> store_result(Task<T> task, std::shared_ptr<Out> out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    *out = true;
  } else {
    out->emplace(co_await std::move(task));
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Runtime

class Runtime {
 public:
  struct Options {
    // Worker threads in real-time mode. Virtual-time mode runs every task on one driver thread.
    std::size_t threads = 4;
    // Time stands still while any task can run; when every task waits, the clock jumps to the
    // earliest deadline. While an IoGuard is held, it jumps only after `io_grace` of real time
    // has passed with nothing runnable. Work arriving from other threads (a send, a spawn)
    // is ordinary work, but the clock does not wait for it: start tasks whose timing relative
    // to each other matters from one task (block_on). Only this header's clock is virtual;
    // Asio timers used directly run on real time.
    bool virtual_time = false;
    std::chrono::milliseconds io_grace{200};
  };

  Runtime();  // Options{} (a default argument cannot use Options' member initialisers here)
  explicit Runtime(Options options);
  // Stops the workers and joins them; tasks still suspended are destroyed (their RAII runs)
  // and their handles report aborted. Waits for blocking jobs already running; queued ones
  // are dropped.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The io_context executor, for sockets and timers created outside a task. Inside a task use
  // `co_await boost::asio::this_coro::executor` (the task's strand).
  boost::asio::any_io_executor executor() const;

  // Starts `task` on its own strand, from any thread. The task never runs inside spawn(); it
  // starts on a worker afterwards. The handle may be dropped: the task goes on (detached). An
  // exception escaping the task is logged at error level ("task failed: <what>", target
  // "quillovoice_lib") and reported through the handle; it never ends the program.
  template <class T>
  TaskHandle<T> spawn(Task<T> task);

  // Runs `task` on the run time and blocks the calling (non-run-time) thread until it ends;
  // returns its value or rethrows its exception (operation_aborted when aborted).
  template <class T>
  T block_on(Task<T> task);

  // The run time whose worker (or driver) thread the caller is on, else nullptr.
  static Runtime* current();

  // This run time's clock: steady_clock in real mode, the virtual clock otherwise.
  TimePoint now() const;

  // Runs `f` on a small pool of blocking threads and completes with its result (or rethrows
  // its exception). For processes and file work, so that a worker never blocks. Cancelling
  // the awaiting task stops the wait, not `f`, which runs to the end and is discarded.
  template <class F>
  Task<std::invoke_result_t<F&>> spawn_blocking(F f);

 private:
  std::shared_ptr<detail::RuntimeCore> core_;
};

// ---------------------------------------------------------------------------------------------
// Task handles

template <class T = void>
class TaskHandle {
 public:
  TaskHandle() = default;
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&&) noexcept = default;
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;
  // Dropping a handle detaches the task; it is not aborted.
  ~TaskHandle() = default;

  // Cancels the task at its next suspension point (from any thread): its pending wait throws
  // operation_aborted and the coroutine unwinds; the result is TaskError::aborted. A task
  // aborted before it first ran does not run at all. No effect once it has finished.
  void abort() const { state_->abort(); }
  bool is_finished() const { return state_->is_finished(); }

  // Waits, inside a task, for the task to end. The result is copied when T is copyable (so
  // join/wait may be called again), moved otherwise (one call).
  Task<TaskResult<T>> join() const {
    auto state = state_;
    co_await state->join();
    co_return state->take_result();
  }
  // The same, blocking a thread that is not a run-time thread.
  TaskResult<T> wait() const {
    state_->wait_blocking();
    return state_->take_result();
  }

 private:
  friend class Runtime;
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TaskState<T>> state_;
};

template <class T>
TaskHandle<T> Runtime::spawn(Task<T> task) {
  auto state = std::make_shared<detail::TaskState<T>>();
  detail::spawn_root(*core_, state, detail::run_task(std::move(task), state), true);
  return TaskHandle<T>(std::move(state));
}

template <class T>
T Runtime::block_on(Task<T> task) {
  detail::expect_blocking_allowed("Runtime::block_on");
  auto state = std::make_shared<detail::TaskState<T>>();
  detail::spawn_root(*core_, state, detail::run_task(std::move(task), state), false);
  state->wait_blocking();
  if (auto error = state->exception()) std::rethrow_exception(error);
  if constexpr (std::is_void_v<T>) {
    state->result->value();
  } else {
    return std::move(*state->result).value();
  }
}

template <class F>
Task<std::invoke_result_t<F&>> Runtime::spawn_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  auto out = std::make_shared<detail::BlockingOutcome<R>>();
  // Named, not a temporary inside co_await: see the g++ 12 note at the top of this file.
  std::move_only_function<void()> job = [f = std::move(f), out]() mutable { out->run(f); };
  co_await detail::run_blocking(*core_, std::move(job));
  co_return out->take();
}

// Holds off virtual-time jumps while external work (socket I/O, a blocking job) is in flight;
// see Options::virtual_time. Construct it in a task; no effect outside a run time or in real
// mode.
class IoGuard {
 public:
  IoGuard();
  ~IoGuard();
  IoGuard(const IoGuard&) = delete;
  IoGuard& operator=(const IoGuard&) = delete;

 private:
  std::shared_ptr<detail::RuntimeCore> core_;
};

// ---------------------------------------------------------------------------------------------
// Time, through the current run time's clock.

// The current run time's clock; steady_clock::now() outside a run time.
TimePoint now();
Task<void> sleep_for(Duration duration);
Task<void> sleep_until(TimePoint deadline);

// Runs `task` with a time limit. When the time is up the task is cancelled, and its unwinding
// has finished before TimedOut is returned. An exception from the task (other than its
// cancellation) is rethrown.
template <class T>
Task<std::expected<T, TimedOut>> timeout(Duration limit, Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    auto done = std::make_shared<bool>(false);
    if (!co_await detail::run_with_timeout(limit, detail::store_result(std::move(task), done))) {
      co_return std::unexpected(TimedOut{});
    }
    co_return std::expected<void, TimedOut>{};
  } else {
    auto out = std::make_shared<std::optional<T>>();
    if (!co_await detail::run_with_timeout(limit, detail::store_result(std::move(task), out))) {
      co_return std::unexpected(TimedOut{});
    }
    co_return std::move(**out);
  }
}

// ---------------------------------------------------------------------------------------------
// Channel: bounded, many producers, one consumer.
//
// The channel closes when close() is called on either end or when every Sender is gone. Items
// already buffered are still received after that; only then does recv() report closed. When
// the Receiver is gone, every send fails with closed.

enum class TrySendError { full, closed };

namespace detail {

template <class T>
class ChannelState {
 public:
  explicit ChannelState(std::size_t capacity) : slots_(new std::optional<T>[capacity]), capacity_(capacity) {}

  std::mutex mutex;
  WaitList receiver;  // the one receiver, when it waits for an item
  WaitList senders;   // senders waiting for room
  std::size_t sender_count = 1;
  bool closed = false;
  bool receiver_alive = true;

  bool refuses_sends() const { return closed || !receiver_alive; }
  bool full() const { return size_ == capacity_; }
  bool drained_and_closed() const { return size_ == 0 && (closed || sender_count == 0); }

  void push(T&& item) {
    slots_[(head_ + size_) % capacity_].emplace(std::move(item));
    ++size_;
    receiver.notify_one();
  }
  std::optional<T> pop() {
    if (size_ == 0) return std::nullopt;
    std::optional<T> item(std::move(*slots_[head_]));
    slots_[head_].reset();
    head_ = (head_ + 1) % capacity_;
    --size_;
    senders.notify_one();
    return item;
  }
  void clear() {
    while (pop()) {
    }
  }

 private:
  std::unique_ptr<std::optional<T>[]> slots_;  // ring buffer, allocated once
  std::size_t capacity_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->sender_count;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->sender_count == 0) state_->receiver.notify_one();
  }

  // Never blocks for room and allocates nothing but what moving the item needs, so it may be
  // called from device callbacks. The item is dropped on failure.
  std::expected<void, TrySendError> try_send(T item) {
    std::lock_guard lock(state_->mutex);
    if (state_->refuses_sends()) return std::unexpected(TrySendError::closed);
    if (state_->full()) return std::unexpected(TrySendError::full);
    state_->push(std::move(item));
    return {};
  }

  // Waits for room; false when the channel is closed (the item is dropped).
  Task<bool> send(T item) {
    auto state = state_;
    std::unique_lock lock(state->mutex);
    for (;;) {
      if (state->refuses_sends()) co_return false;
      if (!state->full()) {
        state->push(std::move(item));
        co_return true;
      }
      co_await state->senders.wait(lock);
    }
  }

  // No more sends are accepted by anyone; buffered items stay readable.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->receiver.notify_all();
    state_->senders.notify_all();
  }
  // True when sends can no longer succeed (closed, or the receiver is gone).
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->refuses_sends();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    Receiver gone(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->clear();
    state_->senders.notify_all();
  }

  // The next item; nullopt once the channel is closed and drained. One recv at a time.
  Task<std::optional<T>> recv() {
    auto state = state_;
    std::unique_lock lock(state->mutex);
    for (;;) {
      if (auto item = state->pop()) co_return item;
      if (state->drained_and_closed()) co_return std::nullopt;
      co_await state->receiver.wait(lock);
    }
  }

  // A buffered item, if there is one.
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    return state_->pop();
  }

  // For threads that are not run-time threads: waits up to `limit` of real time. nullopt when
  // the time ran out or the channel is closed and drained.
  std::optional<T> recv_blocking(Duration limit) {
    detail::expect_blocking_allowed("Receiver::recv_blocking");
    const auto deadline = Clock::now() + limit;
    std::unique_lock lock(state_->mutex);
    for (;;) {
      if (auto item = state_->pop()) return item;
      if (state_->drained_and_closed()) return std::nullopt;
      if (state_->receiver.wait_blocking(lock, deadline) == detail::Wake::timed_out) return state_->pop();
    }
  }

  // No more sends are accepted; buffered items stay readable.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->senders.notify_all();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

namespace detail {
void check_capacity(std::size_t capacity);
}

// A channel holding up to `capacity` items (at least 1; 0 throws std::invalid_argument). The
// buffer is allocated here, once.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  detail::check_capacity(capacity);
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// ---------------------------------------------------------------------------------------------
// Oneshot: one value, once.

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mutex;
  WaitList waiters;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&& other) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    OneshotSender gone(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  // Dropped without sending: the receiver sees closed.
  ~OneshotSender() { release(); }

  // Consumes the sender: `std::move(tx).send(v)`. False when the receiver is gone.
  bool send(T value) && {
    auto state = std::move(state_);
    if (!state) return false;
    std::lock_guard lock(state->mutex);
    state->sender_alive = false;
    state->waiters.notify_all();
    if (!state->receiver_alive) return false;
    state->value.emplace(std::move(value));
    return true;
  }
  // For signals: `std::move(tx).send()`.
  bool send() && requires std::is_same_v<T, std::monostate> {
    return std::move(*this).send(std::monostate{});
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    state_->waiters.notify_all();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&& other) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    OneshotReceiver gone(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->value.reset();
  }

  // The value; nullopt when the sender was dropped without sending (or the value was taken).
  Task<std::optional<T>> wait() {
    auto state = state_;
    std::unique_lock lock(state->mutex);
    for (;;) {
      if (state->value) co_return std::exchange(state->value, std::nullopt);
      if (!state->sender_alive) co_return std::nullopt;
      co_await state->waiters.wait(lock);
    }
  }
  std::optional<T> try_take() {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->value, std::nullopt);
  }
  bool is_ready() const {
    std::lock_guard lock(state_->mutex);
    return state_->value.has_value();
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

// A signal is a oneshot without a value: `auto [done, on_done] = signal();`,
// `std::move(done).send();`, `if (co_await on_done.wait())` (nullopt: dropped unsignalled).
using SignalSender = OneshotSender<std::monostate>;
using SignalReceiver = OneshotReceiver<std::monostate>;
inline std::pair<SignalSender, SignalReceiver> signal() { return oneshot<std::monostate>(); }

// ---------------------------------------------------------------------------------------------
// Watch: the latest value, observed by many receivers.

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  std::mutex mutex;
  WaitList waiters;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
};
}  // namespace detail

template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&& other) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    WatchSender gone(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  // Receivers waiting in changed() get false.
  ~WatchSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    state_->waiters.notify_all();
  }

  // Replaces the value and wakes every receiver.
  void send(T value) {
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    state_->waiters.notify_all();
  }
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::WatchState<T>> state_;
};

// Copies share the value and keep their own "last seen" mark. The initial value counts as seen.
template <class T>
class WatchReceiver {
 public:
  // True (and marks it seen) once a value newer than the last seen one is there, at once if
  // it already is; false when the sender is gone and nothing newer is there. The receiver
  // must outlive the call.
  Task<bool> changed() {
    auto state = state_;
    std::unique_lock lock(state->mutex);
    for (;;) {
      if (state->version != seen_) {
        seen_ = state->version;
        co_return true;
      }
      if (!state->sender_alive) co_return false;
      co_await state->waiters.wait(lock);
    }
  }
  // A copy of the current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  void mark_seen() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
  }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state)};
}

// ---------------------------------------------------------------------------------------------
// Semaphore: counted permits, handed to waiters in arrival order.

namespace detail {
struct SemaphoreState;
}

// One permit; returned to its semaphore when destroyed. The semaphore's state lives as long as
// any permit does.
class Permit {
 public:
  Permit(Permit&& other) noexcept = default;
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit();

 private:
  friend class Semaphore;
  explicit Permit(std::shared_ptr<detail::SemaphoreState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::SemaphoreState> state_;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  ~Semaphore();

  // Waits for a permit; waiters are served first come, first served.
  Task<Permit> acquire();
  // The same with a limit on the run time's clock; nullopt when the time ran out.
  Task<std::optional<Permit>> acquire_for(Duration limit);
  // A permit if one is free now (never ahead of waiters).
  std::optional<Permit> try_acquire();
  std::size_t available() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace quillo::runtime

#pragma once
// Tasks and the run time that runs them: Task, Runtime, TaskHandle, IoGuard, and the shared
// waiter list the other primitives are built on. Include runtime/runtime.hpp for all of them.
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
// Whether `error` is the cancellation of a wait (Asio's operation_aborted).
bool is_operation_aborted(const std::exception_ptr& error);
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

}  // namespace quillo::runtime

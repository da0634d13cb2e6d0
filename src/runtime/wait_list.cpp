// WaitList and WaitNode: suspending a task or a thread until a notify, a deadline or a
// cancellation, whichever claims the node first.
#include "runtime/core.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>

namespace quillo::runtime::detail {
namespace {

// Hands out the node's inline buffer for the single wake-up operation posted for it.
template <class T>
struct WakeAllocator {
  using value_type = T;
  WaitNode* node;

  explicit WakeAllocator(WaitNode* n) : node(n) {}
  template <class U>
  WakeAllocator(const WakeAllocator<U>& other) : node(other.node) {}

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (!node->wake_storage_used && bytes <= sizeof(node->wake_storage) &&
        alignof(T) <= alignof(std::max_align_t)) {
      node->wake_storage_used = true;
      return reinterpret_cast<T*>(node->wake_storage);
    }
    return static_cast<T*>(::operator new(bytes));
  }
  void deallocate(T* p, std::size_t) {
    if (reinterpret_cast<unsigned char*>(p) == node->wake_storage) {
      node->wake_storage_used = false;
    } else {
      ::operator delete(p);
    }
  }
  template <class U>
  bool operator==(const WakeAllocator<U>& other) const {
    return node == other.node;
  }
};

// Installed in the task's cancellation slot while it waits.
struct CancelWait {
  std::weak_ptr<WaitNode> node;
  void operator()(boost::asio::cancellation_type type) const {
    if ((type & (boost::asio::cancellation_type::terminal | boost::asio::cancellation_type::partial |
                 boost::asio::cancellation_type::total)) == boost::asio::cancellation_type::none) {
      return;
    }
    if (auto n = node.lock()) n->expire(boost::asio::error::operation_aborted, Wake::notified);
  }
};

}  // namespace

WaitNode::~WaitNode() {
  if (registered) core->unregister_waiter(*this);
}

void WaitNode::wake_notified() {
  if (blocked) {
    woken = true;
    blocked->notify_one();
  } else {
    complete({}, Wake::notified);
  }
}

void WaitNode::expire(boost::system::error_code error, Wake wake) {
  if (!claim()) return;
  {
    // The waiting task is still suspended, so the state that owns this mutex is alive.
    std::lock_guard lock(*owner);
    if (list) list->unlink(this);
  }
  complete(error, wake);
}

void WaitNode::complete(boost::system::error_code error, Wake wake) {
  if (has_deadline) core->timers.disarm(*this);
  if (current_core() == core.get()) {
    // On a run-time thread: straight to the task's executor (its strand). Never dispatch here:
    // the caller may hold the state's mutex, which the resumed task takes again.
    auto self = shared_from_this();
    boost::asio::post(executor, [self, error, wake]() mutable { self->resume(error, wake); });
    return;
  }
  // From any other thread: through the run time's inbox, which never makes this thread wait.
  inbox_error = error;
  inbox_wake = wake;
  inbox_self = shared_from_this();
  if (core->hand_in(*this)) return;
  inbox_self.reset();
  // Virtual time: one operation in the node's own buffer, run on the io_context, which then
  // moves on to the task's executor.
  auto self = shared_from_this();
  boost::asio::post(core->io().get_executor(),
                    boost::asio::bind_allocator(WakeAllocator<void>(this), [self, error, wake]() mutable {
                      boost::asio::dispatch(self->executor,
                                            [self, error, wake]() mutable { self->resume(error, wake); });
                    }));
}

void WaitNode::resume(boost::system::error_code error, Wake wake) {
  if (slot.is_connected()) slot.clear();
  auto h = std::move(handler);
  std::move(h)(error, wake);
}

void WaitNode::deliver() {
  std::shared_ptr<WaitNode> self = std::move(inbox_self);
  boost::asio::post(executor,
                    [self, error = inbox_error, wake = inbox_wake]() mutable { self->resume(error, wake); });
}

void WaitNode::discard() { inbox_self.reset(); }

void WaitList::link(WaitNode* node) {
  node->list = this;
  node->prev = tail_;
  node->next = nullptr;
  if (tail_) {
    tail_->next = node;
  } else {
    head_ = node;
  }
  tail_ = node;
}

void WaitList::unlink(WaitNode* node) {
  if (node->prev) {
    node->prev->next = node->next;
  } else {
    head_ = node->next;
  }
  if (node->next) {
    node->next->prev = node->prev;
  } else {
    tail_ = node->prev;
  }
  node->list = nullptr;
  node->prev = node->next = nullptr;
}

bool WaitList::notify_one() {
  while (head_) {
    WaitNode* node = head_;
    unlink(node);
    // A node claimed by its deadline or cancellation is on its way out; skip it.
    if (!node->claim()) continue;
    node->wake_notified();
    return true;
  }
  return false;
}

void WaitList::notify_all() {
  while (notify_one()) {
  }
}

void WaitList::pass_on() {
  if (on_unclaimed_) {
    on_unclaimed_(context_);
  } else {
    notify_one();
  }
}

Task<Wake> WaitList::wait(std::unique_lock<std::mutex>& lock, std::optional<TimePoint> deadline,
                          bool cancellable) {
  RuntimeCore* core = current_core();
  if (!core) throw std::logic_error("runtime: waits must run in a task on a Runtime");
  if (deadline && *deadline <= core->now()) co_return Wake::timed_out;

  auto node = std::make_shared<WaitNode>();
  node->core = core->shared_from_this();
  node->owner = lock.mutex();
  node->has_deadline = deadline.has_value();

  const Wake wake = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                         void(boost::system::error_code, Wake)>(
      [&](auto handler) {
        // Runs after the task is suspended, on its thread, still holding `lock`.
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        node->executor = boost::asio::get_associated_executor(handler, core->io().get_executor());
        // (Asio 1.81's move assignment of any_completion_handler re-wraps; construct and swap.)
        WakeHandler(std::move(handler)).swap(node->handler);
        link(node.get());
        core->register_waiter(*node);
        if (deadline) core->timers.arm(node, *deadline);
        if (cancellable && slot.is_connected()) {
          node->slot = slot;
          slot.template emplace<CancelWait>(CancelWait{node});
        }
        lock.unlock();
      },
      boost::asio::use_awaitable);

  lock.lock();
  if (cancellable && wake == Wake::notified) {
    // Woken and cancelled at about the same time: leave the wake-up to another waiter.
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) {
      pass_on();
      throw_cancelled();
    }
  }
  co_return wake;
}

Wake WaitList::wait_blocking(std::unique_lock<std::mutex>& lock, std::optional<TimePoint> deadline) {
  std::condition_variable cv;
  WaitNode node;
  node.owner = lock.mutex();
  node.blocked = &cv;
  link(&node);
  for (;;) {
    if (node.woken) return Wake::notified;
    if (!deadline) {
      cv.wait(lock);
    } else if (cv.wait_until(lock, *deadline) == std::cv_status::timeout && !node.woken) {
      // Only notify claims blocking nodes, and it sets `woken` under this same lock.
      node.claim();
      unlink(&node);
      return Wake::timed_out;
    }
  }
}

}  // namespace quillo::runtime::detail

/*
 * Plays a keyboard hook and a delayed-call timer under test control. A feeding thread queues a
 * pointer to its own request and sleeps until the loop thread has run the procedure, updated the
 * key table and stored a decision. Stopping is final: the flag is never reset, so later events
 * bypass the queue. The delayed calls share no state with the hook.
 */
#include "platform/fake/keyboard_hook.hpp"

#include <algorithm>

#include "platform/fake/modifier_sides.hpp"

namespace quillo::platform::fake {

std::expected<void, std::string> FakeKeyboardHook::install(HookProc proc) {
  std::lock_guard lock(mutex_);
  ++install_count_;
  if (install_failure_) return std::unexpected(*install_failure_);
  proc_ = std::move(proc);
  installed_ = true;
  return {};
}

void FakeKeyboardHook::run_message_loop() {
  std::unique_lock lock(mutex_);
  hook_thread_ = std::this_thread::get_id();
  while (true) {
    changed_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
    if (stopped_) break;
    Request* request = queue_.front();
    queue_.pop_front();
    // The procedure runs without the mutex, so it may call stop() or the locking getters. It still
    // sees the key's previous state, because apply() needs its decision first.
    lock.unlock();
    const HookDecision decision = proc_ ? proc_(request->event) : HookDecision::pass;
    apply(request->event, decision);
    lock.lock();
    // Stored after apply(), so once feed() returns, is_key_down() already reflects the event.
    request->decision = decision;
    changed_.notify_all();
  }
  // Removing the hook: events still waiting pass untouched.
  for (Request* request : queue_) {
    apply(request->event, HookDecision::pass);
    request->decision = HookDecision::pass;
  }
  queue_.clear();
  installed_ = false;
  // Outlives the unlock below, so whatever the procedure captured is destroyed without the mutex
  // held.
  HookProc dropped = std::move(proc_);
  changed_.notify_all();
  lock.unlock();
}

void FakeKeyboardHook::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  changed_.notify_all();
}

bool FakeKeyboardHook::is_key_down(std::uint16_t vk) const {
  return is_down_with_sides(vk, [this](std::uint16_t code) { return code < 256 && keys_[code].load(); });
}

void FakeKeyboardHook::apply(const HookEvent& event, HookDecision decision) {
  if (decision == HookDecision::pass && event.vk < 256) keys_[event.vk].store(event.down);
}

HookDecision FakeKeyboardHook::feed(HookEvent event) {
  std::unique_lock lock(mutex_);
  if (!installed_ || stopped_) {
    lock.unlock();
    apply(event, HookDecision::pass);
    return HookDecision::pass;
  }
  Request request{event, std::nullopt};
  // The queue points into this stack frame, which stays valid because the wait below ends only
  // once a decision is stored. An event fed between install and the loop's start blocks until the
  // loop runs.
  queue_.push_back(&request);
  changed_.notify_all();
  changed_.wait(lock, [&request] { return request.decision.has_value(); });
  return *request.decision;
}

void FakeKeyboardHook::set_key_state(std::uint16_t vk, bool down) {
  if (vk < 256) keys_[vk].store(down);
}

void FakeKeyboardHook::fail_install(std::string text) {
  std::lock_guard lock(mutex_);
  install_failure_ = std::move(text);
}

int FakeKeyboardHook::install_count() const {
  std::lock_guard lock(mutex_);
  return install_count_;
}

bool FakeKeyboardHook::installed() const {
  std::lock_guard lock(mutex_);
  return installed_;
}

std::thread::id FakeKeyboardHook::hook_thread() const {
  std::lock_guard lock(mutex_);
  return hook_thread_;
}

bool VirtualDelayedCalls::run_after(std::chrono::milliseconds delay, std::function<void()> call) {
  std::lock_guard lock(mutex_);
  if (fail_) return false;
  entries_.push_back({now_ + delay, next_order_++, std::move(call)});
  return true;
}

void VirtualDelayedCalls::advance(std::chrono::milliseconds by) {
  std::vector<Entry> due;
  {
    std::lock_guard lock(mutex_);
    // Time jumps to the end before any call runs: in advance(100) from 0, a call due at 30 that
    // schedules another 20 ms ahead gets 120, which waits for a later advance.
    now_ += by;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->due <= now_) {
        due.push_back(std::move(*it));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::sort(due.begin(), due.end(), [](const Entry& a, const Entry& b) {
    return a.due != b.due ? a.due < b.due : a.order < b.order;
  });
  for (Entry& entry : due) {
    std::thread thread([this, call = std::move(entry.call)] {
      {
        std::lock_guard lock(mutex_);
        call_threads_.push_back(std::this_thread::get_id());
      }
      call();
    });
    // Joining before the next start keeps the calls in sorted order, one at a time.
    thread.join();
  }
}

void VirtualDelayedCalls::fail_starts(bool fail) {
  std::lock_guard lock(mutex_);
  fail_ = fail;
}

std::size_t VirtualDelayedCalls::pending() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::vector<std::thread::id> VirtualDelayedCalls::call_threads() const {
  std::lock_guard lock(mutex_);
  return call_threads_;
}

}  // namespace quillo::platform::fake

#pragma once
// A simulated keyboard hook and simulated delayed calls, for tests.
//
// FakeKeyboardHook runs the installed procedure on the thread that runs its message loop, as the
// system does: feed() hands it one event and returns its decision. The asynchronous key state
// follows every event that passes (injected ones too); a swallowed event leaves it as it was, and a
// test can set a key's state directly (a release the hook never saw). Before an install, after a
// failed one and after stop(), fed events pass without reaching any procedure.
//
// VirtualDelayedCalls holds every delayed call until the test advances its virtual time; advance()
// runs the calls that are due, in order, each on a thread of its own, and returns once they ran.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/keyboard_hook.hpp"

namespace quillo::platform::fake {

class FakeKeyboardHook final : public KeyboardHook {
 public:
  std::expected<void, std::string> install(HookProc proc) override;
  void run_message_loop() override;
  void stop() override;
  // Left and right modifier codes also count for their generic code (0x10, 0x11, 0x12).
  bool is_key_down(std::uint16_t vk) const override;

  // Runs the event through the hook (waiting for the loop thread) and answers its decision.
  HookDecision feed(HookEvent event);
  HookDecision key_down(std::uint16_t vk, bool injected = false) { return feed({vk, true, injected}); }
  HookDecision key_up(std::uint16_t vk, bool injected = false) { return feed({vk, false, injected}); }
  void set_key_state(std::uint16_t vk, bool down);
  // The next installs fail with `text`.
  void fail_install(std::string text);

  int install_count() const;
  bool installed() const;
  // The thread that runs the message loop; default-constructed before it runs.
  std::thread::id hook_thread() const;

 private:
  struct Request {
    HookEvent event;
    std::optional<HookDecision> decision;
  };
  void apply(const HookEvent& event, HookDecision decision);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  HookProc proc_;
  std::optional<std::string> install_failure_;
  int install_count_ = 0;
  bool installed_ = false;
  bool stopped_ = false;
  std::thread::id hook_thread_;
  std::deque<Request*> queue_;
  std::array<std::atomic<bool>, 256> keys_{};
};

class VirtualDelayedCalls final : public DelayedCalls {
 public:
  bool run_after(std::chrono::milliseconds delay, std::function<void()> call) override;

  // Moves virtual time on and runs the calls that became due.
  void advance(std::chrono::milliseconds by);
  // While set, run_after starts nothing and answers false (no thread could be started).
  void fail_starts(bool fail);
  std::size_t pending() const;
  // Threads on which held calls ran, in order.
  std::vector<std::thread::id> call_threads() const;

 private:
  struct Entry {
    std::chrono::milliseconds due;
    std::uint64_t order;
    std::function<void()> call;
  };
  mutable std::mutex mutex_;
  std::chrono::milliseconds now_{0};
  std::uint64_t next_order_ = 0;
  bool fail_ = false;
  std::vector<Entry> entries_;
  std::vector<std::thread::id> call_threads_;
};

}  // namespace quillo::platform::fake

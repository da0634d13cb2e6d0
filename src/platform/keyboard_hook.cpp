/*
 * Runs each delayed call on a detached thread that sleeps first and then calls.
 */
#include "platform/keyboard_hook.hpp"

#include <system_error>
#include <thread>

namespace quillo::platform {
namespace {

class ThreadDelayedCalls final : public DelayedCalls {
 public:
  bool run_after(std::chrono::milliseconds delay, std::function<void()> call) override {
    try {
      // Nothing joins or cancels this thread, so whatever `call` uses must still exist when the
      // delay ends.
      std::thread([delay, call = std::move(call)] {
        std::this_thread::sleep_for(delay);
        call();
      }).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }
};

}  // namespace

std::shared_ptr<DelayedCalls> thread_delayed_calls() { return std::make_shared<ThreadDelayedCalls>(); }

}  // namespace quillo::platform

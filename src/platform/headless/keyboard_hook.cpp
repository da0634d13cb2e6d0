// The keyboard hook of a session without a system-wide key source: it installs and its loop
// waits for stop(), but no event ever arrives and no key is ever down.
#include "platform/headless/input_stand_ins.hpp"

#include <condition_variable>
#include <mutex>

namespace quillo::platform::headless {
namespace {

class HeadlessKeyboardHook final : public KeyboardHook {
 public:
  std::expected<void, std::string> install(HookProc) override { return {}; }

  void run_message_loop() override {
    std::unique_lock lock(mutex_);
    stopped_changed_.wait(lock, [this] { return stopped_; });
  }

  void stop() override {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    stopped_changed_.notify_all();
  }

  bool is_key_down(std::uint16_t) const override { return false; }

 private:
  std::mutex mutex_;
  std::condition_variable stopped_changed_;
  bool stopped_ = false;
};

}  // namespace

std::shared_ptr<KeyboardHook> make_keyboard_hook_stand_in() {
  return std::make_shared<HeadlessKeyboardHook>();
}

}  // namespace quillo::platform::headless

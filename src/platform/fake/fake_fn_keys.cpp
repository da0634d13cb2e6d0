/*
 * Keeps the Fn bindings and the pre-warm callback under one mutex and runs them on demand. Press,
 * release and prewarm copy the callback out under the lock and call it once the lock is gone, so a
 * callback may itself use this object.
 */
#include "platform/fake/fake_fn_keys.hpp"

namespace quillo::platform::fake {

void FakeFnKeys::set_bindings(std::vector<FnBinding> bindings, std::function<void()> prewarm) {
  std::lock_guard lock(mutex_);
  // After the swap the old callbacks sit in the parameters, which outlive the lock, so they are
  // destroyed with the mutex free.
  bindings_.swap(bindings);
  prewarm_.swap(prewarm);
}

std::vector<FnBinding> FakeFnKeys::bindings() const {
  std::lock_guard lock(mutex_);
  return bindings_;
}

std::function<void()> FakeFnKeys::find(std::string_view action, bool press) const {
  std::lock_guard lock(mutex_);
  for (const FnBinding& binding : bindings_) {
    // The first binding with the action decides. If its callback is empty, press or release
    // returns false, just as for an unknown action.
    if (binding.action == action) return press ? binding.on_fn_press : binding.on_fn_release;
  }
  return nullptr;
}

bool FakeFnKeys::press(std::string_view action) {
  auto call = find(action, true);
  if (call) call();
  return static_cast<bool>(call);
}

bool FakeFnKeys::release(std::string_view action) {
  auto call = find(action, false);
  if (call) call();
  return static_cast<bool>(call);
}

void FakeFnKeys::prewarm() {
  std::function<void()> call;
  {
    std::lock_guard lock(mutex_);
    call = prewarm_;
  }
  if (call) call();
}

}  // namespace quillo::platform::fake

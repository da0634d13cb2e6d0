#include <functional>

#include "platform/fake/keyboard_hook.hpp"
#include "platform/input_contract.hpp"

namespace quillo::platform::contract {
namespace {

// The simulated hook: a person's key is an event fed to it.
struct FakeHookDriver {
  fake::FakeKeyboardHook fake;
  KeyboardHook& hook() { return fake; }
  void press(std::uint16_t vk, bool down) {
    // The loop thread may not run yet: feed waits for it.
    fake.feed({vk, down, false});
  }
  bool eventually(const std::function<bool()>& check) { return check(); }
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Simulated, KeyboardHookContract, FakeHookDriver);

}  // namespace quillo::platform::contract

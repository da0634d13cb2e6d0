/*
 * Marks raw key events as injected or not, asks the hook procedure about them and mirrors which
 * keys are down. The simulator's announced events wait in a locked list until on_raw_key takes the
 * matching one. The keyboard loan stands apart and only relays begin and end to the lender.
 */
#include "platform/x11/hook_core.hpp"

namespace quillo::platform::x11 {

namespace {
constexpr auto forget_after = std::chrono::seconds(2);
}  // namespace

OwnInjections& OwnInjections::instance() {
  static OwnInjections injections;
  return injections;
}

// Call this before sending the event: one that reaches take() first finds no entry and counts as
// foreign.
void OwnInjections::expect(std::uint8_t keycode, bool down) {
  std::lock_guard lock(mutex_);
  sent_.push_back({keycode, down, std::chrono::steady_clock::now()});
}

bool OwnInjections::take(std::uint8_t keycode, bool down) {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  while (!sent_.empty() && now - sent_.front().at > forget_after) sent_.pop_front();
  // One event clears one entry, the oldest match, so two announced presses of a key need two
  // events.
  for (auto it = sent_.begin(); it != sent_.end(); ++it) {
    if (it->keycode == keycode && it->down == down) {
      sent_.erase(it);
      return true;
    }
  }
  return false;
}

KeyboardLoan& KeyboardLoan::instance() {
  static KeyboardLoan loan;
  return loan;
}

void KeyboardLoan::set_lender(std::function<void(bool lend)> lender) {
  std::lock_guard lock(mutex_);
  lender_ = std::move(lender);
}

// The lender runs under the lock, so it must not call back into this object: the mutex is not
// recursive.
void KeyboardLoan::begin() {
  std::lock_guard lock(mutex_);
  if (lender_) lender_(true);
}

void KeyboardLoan::end() {
  std::lock_guard lock(mutex_);
  if (lender_) lender_(false);
}

void HookCore::set_key_map(const char keys[32]) {
  for (int code = 0; code < 256; ++code) {
    // Key code 38, for example, is bit 6 of byte 4.
    down_[code].store((keys[code / 8] >> (code % 8)) & 1, std::memory_order_relaxed);
  }
}

HookDecision HookCore::on_raw_key(std::uint8_t keycode, bool down, bool from_test_device) {
  HookDecision decision = HookDecision::pass;
  const std::uint16_t vk = table_.vk(keycode);
  if (vk != 0 && proc_) {
    // The device is tested first, so a press on another device uses up no entry.
    const bool injected = from_test_device && OwnInjections::instance().take(keycode, down);
    decision = proc_(HookEvent{vk, down, injected});
  }
  down_[keycode].store(down, std::memory_order_relaxed);
  return decision;
}

bool HookCore::is_key_down(std::uint16_t vk) const {
  for (std::uint8_t keycode : table_.keycodes(vk)) {
    if (down_[keycode].load(std::memory_order_relaxed)) return true;
  }
  return false;
}

}  // namespace quillo::platform::x11

/*
 * Holds the bindings as an immutable value behind a shared pointer: a reader copies the pointer
 * under a short lock and then reads without it, while a writer builds the new value before locking
 * and only swaps pointers. The pressed and ok flags are separate atomics, so reading them neither
 * waits for a binding change nor is ordered with one. The file lock is independent of both and is
 * left to the caller to take.
 */
#include "hotkeys/hotkey_state.hpp"

#include <utility>

namespace quillo::hotkeys {

HotkeyState::HotkeyState(HotkeyBindings initial)
    : bindings_(std::make_shared<const HotkeyBindings>(std::move(initial))) {}

std::shared_ptr<const HotkeyBindings> HotkeyState::bindings() const {
  std::lock_guard lock(bindings_mutex_);
  return bindings_;
}

void HotkeyState::replace_bindings(HotkeyBindings next) {
  auto value = std::make_shared<const HotkeyBindings>(std::move(next));
  std::lock_guard lock(bindings_mutex_);
  bindings_.swap(value);
  // The old value goes when its last reader lets go of it, outside this lock.
}

std::string HotkeyState::current_string(std::string_view action) const {
  return bindings()->current_string(action);
}

std::atomic<bool>& HotkeyState::flag(HeldAction action) {
  return action == HeldAction::dictation ? dictation_pressed_ : command_pressed_;
}

const std::atomic<bool>& HotkeyState::flag(HeldAction action) const {
  return action == HeldAction::dictation ? dictation_pressed_ : command_pressed_;
}

bool HotkeyState::is_pressed(HeldAction action) const { return flag(action).load(); }
// Test and set are one step, so when two threads mark a cleared flag at once, just one gets false.
bool HotkeyState::mark_pressed(HeldAction action) { return flag(action).exchange(true); }
bool HotkeyState::take_pressed(HeldAction action) { return flag(action).exchange(false); }
void HotkeyState::clear_pressed(HeldAction action) { flag(action).store(false); }

void HotkeyState::release_all() {
  dictation_pressed_.store(false);
  command_pressed_.store(false);
}

bool HotkeyState::ok() const { return ok_.load(); }
void HotkeyState::set_ok(bool ok) { ok_.store(ok); }

std::unique_lock<std::mutex> HotkeyState::lock_file() { return std::unique_lock(file_mutex_); }

}  // namespace quillo::hotkeys

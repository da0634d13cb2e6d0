#pragma once
// Test set-up of the hotkey bindings through their owner, as a hotkey change makes them: the
// bindings copied, changed and put back whole.
#include <utility>

#include "hotkeys/hotkey_state.hpp"

namespace quillo::test {

template <class Change>
void change_bindings(hotkeys::HotkeyState& hotkeys, Change&& change) {
  hotkeys::HotkeyBindings next = *hotkeys.bindings();
  std::forward<Change>(change)(next);
  hotkeys.replace_bindings(std::move(next));
}

}  // namespace quillo::test

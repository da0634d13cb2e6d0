#pragma once
// The key state the fakes answer: a generic modifier code (Shift, Ctrl, Alt) is down when its own
// code or either side's is, as the system's key state reports it.
#include "platform/virtual_keys.hpp"

namespace quillo::platform::fake {

// Whether `key` is down, where `down(code)` answers for one code alone.
template <class IsDown>
bool is_down_with_sides(VirtualKey key, const IsDown& down) {
  switch (key) {
    case vk::shift:
      return down(vk::shift) || down(vk::left_shift) || down(vk::right_shift);
    case vk::control:
      return down(vk::control) || down(vk::left_control) || down(vk::right_control);
    case vk::alt:
      return down(vk::alt) || down(vk::left_alt) || down(vk::right_alt);
    default:
      return down(key);
  }
}

}  // namespace quillo::platform::fake

#pragma once
// Keyboard input: simulated key presses (KeySimulator). The low-level keyboard hook is in
// platform/keyboard_hook.hpp.
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "platform/virtual_keys.hpp"

namespace quillo::platform {

// The keys the program presses or recognises. Left and right modifiers are told apart where the
// system does; `fn` is reported by keyboards that expose it.
enum class Key : std::uint16_t {
  unknown,
  left_control,
  right_control,
  left_shift,
  right_shift,
  left_alt,
  right_alt,
  left_super,
  right_super,
  fn,
  a,
  b,
  c,
  d,
  e,
  f,
  g,
  h,
  i,
  j,
  k,
  l,
  m,
  n,
  o,
  p,
  q,
  r,
  s,
  t,
  u,
  v,
  w,
  x,
  y,
  z,
  digit0,
  digit1,
  digit2,
  digit3,
  digit4,
  digit5,
  digit6,
  digit7,
  digit8,
  digit9,
  f1,
  f2,
  f3,
  f4,
  f5,
  f6,
  f7,
  f8,
  f9,
  f10,
  f11,
  f12,
  f13,
  f14,
  f15,
  f16,
  f17,
  f18,
  f19,
  f20,
  f21,
  f22,
  f23,
  f24,
  enter,
  space,
  tab,
  escape,
  backspace,
  delete_,
  insert,
  home,
  end,
  page_up,
  page_down,
  arrow_up,
  arrow_down,
  arrow_left,
  arrow_right,
  minus,
  equal,
  bracket_left,
  bracket_right,
  backslash,
  semicolon,
  quote,
  backquote,
  comma,
  period,
  slash,
  caps_lock,
  num_lock,
  scroll_lock,
  print_screen,
  pause,
  context_menu,
  numpad0,
  numpad1,
  numpad2,
  numpad3,
  numpad4,
  numpad5,
  numpad6,
  numpad7,
  numpad8,
  numpad9,
  numpad_add,
  numpad_subtract,
  numpad_multiply,
  numpad_divide,
  numpad_decimal,
  numpad_enter,
};

struct KeyEvent {
  Key key = Key::unknown;
  std::uint32_t virtual_key = 0;  // the system's own key number
  std::uint32_t scan_code = 0;
  bool down = true;
  bool extended = false;
  bool injected = false;  // made by a simulator (ours or another program's)
};

// One session of the input simulator. Closing it (close() or its destruction) releases every
// key it pressed and has not released, in the order they were pressed.
class KeySession {
 public:
  virtual ~KeySession() = default;
  virtual std::expected<void, std::string> key_down(VirtualKey key) = 0;
  virtual std::expected<void, std::string> key_up(VirtualKey key) = 0;
  // Presses and releases the key that produces `c` in the keyboard layout of the foreground
  // window's thread, or enters `c` as a Unicode character when the layout has no such key.
  virtual std::expected<void, std::string> click_char(char32_t c) = 0;
  virtual void close() = 0;
};

class KeySimulator {
 public:
  virtual ~KeySimulator() = default;
  // The simulator library's name, for "<name> init failed: ..." messages.
  virtual std::string name() const = 0;
  // A new session with default settings; an error text when the simulator cannot start.
  virtual std::expected<std::unique_ptr<KeySession>, std::string> open_session() = 0;
  // Whether the key is down in the system's asynchronous key state.
  virtual bool is_key_down(VirtualKey key) = 0;
};

// The key simulator of the backend the build selected; defined once, by that backend.
std::shared_ptr<KeySimulator> make_system_key_simulator();
// The key simulator of this machine (the system's unless another was installed).
std::shared_ptr<KeySimulator> key_simulator();
void set_key_simulator(std::shared_ptr<KeySimulator> keys);

}  // namespace quillo::platform

#pragma once
// Physical keys of an X keyboard: the server's key codes are named by XKB after the key's place on
// the keyboard ("AC01" is the key right of Caps Lock, whatever the layout prints on it), and each
// name gives the program's virtual-key code of the key in that place on a US keyboard. The layout
// decides what a key types, not which hotkey it is.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quillo::platform::x11 {

// The virtual-key code of an XKB key name ("AC01" -> 'A', "LCTL" -> left Ctrl), none for a name
// the program has no code for.
std::optional<std::uint16_t> vk_of_key_name(std::string_view name);

// The key codes of one keyboard (8 to 255), each with its virtual-key code or 0.
class KeycodeTable {
 public:
  void set(std::uint8_t keycode, std::uint16_t vk);
  std::uint16_t vk(std::uint8_t keycode) const { return vks_[keycode]; }
  // The key codes of a virtual-key code; the generic Shift, Ctrl and Alt codes stand for both
  // keys (as the key-state queries ask).
  const std::vector<std::uint8_t>& keycodes(std::uint16_t vk) const;

 private:
  std::array<std::uint16_t, 256> vks_{};
  std::array<std::vector<std::uint8_t>, 256> keycodes_;
};

}  // namespace quillo::platform::x11

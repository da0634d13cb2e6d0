/*
 * Translates XKB key names to virtual-key codes and keeps the lookup between key codes and
 * virtual-key codes in both directions. Names are searched in a fixed table first, and function
 * keys are computed from their number. KeycodeTable::set fills the forward array and the reverse
 * lists together. Nothing here locks, so the table must be filled before other threads read it.
 */
#include "platform/x11/keymap.hpp"

#include "platform/virtual_keys.hpp"

namespace quillo::platform::x11 {
namespace {

// Names may share a code: RTRN and KPEN both give 0x0D, so a code does not always lead back to one
// key.
struct NamedKey {
  std::string_view name;
  std::uint16_t vk;
};

// XKB's names of the keys of a PC keyboard, and the code of each place on a US keyboard.
constexpr NamedKey named_keys[] = {
    {"ESC", 0x1B},  {"TLDE", 0xC0}, {"AE01", '1'},  {"AE02", '2'},  {"AE03", '3'},  {"AE04", '4'},
    {"AE05", '5'},  {"AE06", '6'},  {"AE07", '7'},  {"AE08", '8'},  {"AE09", '9'},  {"AE10", '0'},
    {"AE11", 0xBD}, {"AE12", 0xBB}, {"BKSP", 0x08}, {"TAB", 0x09},  {"AD01", 'Q'},  {"AD02", 'W'},
    {"AD03", 'E'},  {"AD04", 'R'},  {"AD05", 'T'},  {"AD06", 'Y'},  {"AD07", 'U'},  {"AD08", 'I'},
    {"AD09", 'O'},  {"AD10", 'P'},  {"AD11", 0xDB}, {"AD12", 0xDD}, {"BKSL", 0xDC}, {"CAPS", 0x14},
    {"AC01", 'A'},  {"AC02", 'S'},  {"AC03", 'D'},  {"AC04", 'F'},  {"AC05", 'G'},  {"AC06", 'H'},
    {"AC07", 'J'},  {"AC08", 'K'},  {"AC09", 'L'},  {"AC10", 0xBA}, {"AC11", 0xDE}, {"RTRN", 0x0D},
    {"LFSH", 0xA0}, {"LSGT", 0xE2}, {"AB01", 'Z'},  {"AB02", 'X'},  {"AB03", 'C'},  {"AB04", 'V'},
    {"AB05", 'B'},  {"AB06", 'N'},  {"AB07", 'M'},  {"AB08", 0xBC}, {"AB09", 0xBE}, {"AB10", 0xBF},
    {"RTSH", 0xA1}, {"LCTL", 0xA2}, {"LWIN", 0x5B}, {"LMTA", 0x5B}, {"LALT", 0xA4}, {"SPCE", 0x20},
    {"RALT", 0xA5}, {"RWIN", 0x5C}, {"RMTA", 0x5C}, {"COMP", 0x5D}, {"MENU", 0x5D}, {"RCTL", 0xA3},
    {"PRSC", 0x2C}, {"SCLK", 0x91}, {"PAUS", 0x13}, {"INS", 0x2D},  {"HOME", 0x24}, {"PGUP", 0x21},
    {"DELE", 0x2E}, {"END", 0x23},  {"PGDN", 0x22}, {"UP", 0x26},   {"LEFT", 0x25}, {"DOWN", 0x28},
    {"RGHT", 0x27}, {"NMLK", 0x90}, {"KPDV", 0x6F}, {"KPMU", 0x6A}, {"KPSU", 0x6D}, {"KPAD", 0x6B},
    {"KPEN", 0x0D}, {"KPDL", 0x6E}, {"KP0", 0x60},  {"KP1", 0x61},  {"KP2", 0x62},  {"KP3", 0x63},
    {"KP4", 0x64},  {"KP5", 0x65},  {"KP6", 0x66},  {"KP7", 0x67},  {"KP8", 0x68},  {"KP9", 0x69},
};

}  // namespace

std::optional<std::uint16_t> vk_of_key_name(std::string_view name) {
  for (const NamedKey& key : named_keys) {
    // The comparison includes the length: "ESC" must come without padding NULs or it is not found.
    if (key.name == name) return key.vk;
  }
  // FK01 to FK24: F1 (0x70) to F24.
  if (name.size() == 4 && name.substr(0, 2) == "FK" && name[2] >= '0' && name[2] <= '9' && name[3] >= '0' &&
      name[3] <= '9') {
    const int n = (name[2] - '0') * 10 + (name[3] - '0');
    // FK01 gives 0x70 and FK24 gives 0x87; FK00 and FK25 fail the range test and end with no code.
    if (n >= 1 && n <= 24) return static_cast<std::uint16_t>(0x6F + n);
  }
  return std::nullopt;
}

// The reverse lists only grow, so set each key code once on a fresh table; a second call would
// leave it listed under its earlier code too.
void KeycodeTable::set(std::uint8_t keycode, std::uint16_t code) {
  vks_[keycode] = code;
  // Code 0 stands for no key, and a code above 0xFF would index past the 256 lists. The forward
  // entry is stored in either case.
  if (code == 0 || code > 0xFF) return;
  keycodes_[code].push_back(keycode);
  // The generic codes the key-state queries use.
  switch (code) {
    case vk::left_shift:
    case vk::right_shift:
      // A left Shift is thus listed twice, under its own code and the generic one, and a query for
      // either finds it.
      keycodes_[vk::shift].push_back(keycode);
      break;
    case vk::left_control:
    case vk::right_control:
      keycodes_[vk::control].push_back(keycode);
      break;
    case vk::left_alt:
    case vk::right_alt:
      keycodes_[vk::alt].push_back(keycode);
      break;
    default:
      break;
  }
}

const std::vector<std::uint8_t>& KeycodeTable::keycodes(std::uint16_t code) const {
  // Static because a reference to it is returned and must outlive the call.
  static const std::vector<std::uint8_t> none;
  return code <= 0xFF ? keycodes_[code] : none;
}

}  // namespace quillo::platform::x11

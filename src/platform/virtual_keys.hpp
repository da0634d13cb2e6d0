#pragma once
// Windows virtual-key numbers: the program's key numbering on every backend, shared by the
// keyboard hook and the key simulator.
#include <cstdint>

namespace quillo::platform {

using VirtualKey = std::uint16_t;

// Virtual-key codes the program names.
namespace vk {
inline constexpr std::uint16_t backspace = 0x08;
inline constexpr std::uint16_t tab = 0x09;
inline constexpr std::uint16_t enter = 0x0D;
inline constexpr std::uint16_t shift = 0x10;
inline constexpr std::uint16_t control = 0x11;
inline constexpr std::uint16_t alt = 0x12;
inline constexpr std::uint16_t escape = 0x1B;
inline constexpr std::uint16_t space = 0x20;
inline constexpr std::uint16_t insert = 0x2D;
inline constexpr std::uint16_t delete_ = 0x2E;
inline constexpr std::uint16_t left_win = 0x5B;
inline constexpr std::uint16_t right_win = 0x5C;
inline constexpr std::uint16_t left_shift = 0xA0;
inline constexpr std::uint16_t right_shift = 0xA1;
inline constexpr std::uint16_t left_control = 0xA2;
inline constexpr std::uint16_t right_control = 0xA3;
inline constexpr std::uint16_t left_alt = 0xA4;
inline constexpr std::uint16_t right_alt = 0xA5;
// Letters and digits are their upper-case ASCII codes.
constexpr std::uint16_t letter(char c) { return static_cast<std::uint16_t>(c >= 'a' ? c - 'a' + 'A' : c); }
}  // namespace vk

}  // namespace quillo::platform

#pragma once
// Little-endian 16-bit values, low byte first: the samples of chunks, cues and recordings, and
// the fields of WAV headers. The caller has checked that the bytes are there.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace quillo::audio::pcm16 {

constexpr std::uint16_t load(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

constexpr void store(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value & 0xff);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

// Appends the two bytes of `value` to a byte string (a file image).
inline void append(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xff));
  out.push_back(static_cast<char>(value >> 8));
}

// Signed sample `index` of a buffer of samples.
constexpr std::int16_t sample(std::span<const std::uint8_t> bytes, std::size_t index) {
  return static_cast<std::int16_t>(load(bytes.data() + 2 * index));
}

constexpr void set_sample(std::uint8_t* bytes, std::size_t index, std::int16_t value) {
  store(bytes + 2 * index, static_cast<std::uint16_t>(value));
}

}  // namespace quillo::audio::pcm16

/*
 * Converts registry values between UTF-8 text and the little-endian UTF-16 bytes they are stored
 * as, and names their types.
 */
#include "platform/registry.hpp"

#include "text/text.hpp"

namespace quillo::platform {

std::string_view registry_type_name(RegistryType type) {
  switch (type) {
    case RegistryType::sz:
      return "REG_SZ";
    case RegistryType::expand_sz:
      return "REG_EXPAND_SZ";
    case RegistryType::multi_sz:
      return "REG_MULTI_SZ";
    case RegistryType::binary:
      return "REG_BINARY";
    case RegistryType::dword:
      return "REG_DWORD";
  }
  return "REG_NONE";
}

RegistryValue RegistryValue::text(std::string_view utf8, RegistryType type) {
  RegistryValue value{type, {}};
  const auto put = [&](char16_t unit) {
    value.data.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    value.data.push_back(static_cast<std::uint8_t>(unit >> 8));
  };
  for (char32_t c : text::decode(utf8)) {
    // Characters above U+FFFF take a surrogate pair: U+1F600 leaves v = 0xF600, giving the units
    // D83D and DE00, stored as 3D D8 00 DE.
    if (c >= 0x10000) {
      const char32_t v = c - 0x10000;
      put(static_cast<char16_t>(0xD800 + (v >> 10)));
      put(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      put(static_cast<char16_t>(c));
    }
  }
  // The terminator is part of the data, so an empty text is two zero bytes, and utf16_text gives
  // the zero back.
  put(0);
  return value;
}

RegistryValue RegistryValue::binary(std::vector<std::uint8_t> bytes) {
  return RegistryValue{RegistryType::binary, std::move(bytes)};
}

std::string RegistryValue::utf16_text() const {
  std::string out;
  std::size_t i = 0;
  const auto unit_at = [&](std::size_t at) { return static_cast<char16_t>(data[at] | (data[at + 1] << 8)); };
  while (i + 1 < data.size()) {
    const char16_t unit = unit_at(i);
    i += 2;
    // Here i is already past the first unit. A following unit that is no low surrogate is not
    // consumed, so it is decoded by itself on the next turn.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < data.size()) {
      const char16_t low = unit_at(i);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 2;
        text::append_utf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (low - 0xDC00));
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      text::append_utf8(out, text::replacement_character);
    } else {
      text::append_utf8(out, unit);
    }
  }
  // An odd byte count leaves half a unit, shown as one replacement character.
  if (i < data.size()) text::append_utf8(out, text::replacement_character);
  return out;
}

}  // namespace quillo::platform

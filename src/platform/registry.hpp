#pragma once
// The current user's registry: keys named by backslash paths below the current-user root
// ("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"), each holding named values. The default
// value of a key has the empty name. Texts are stored as the system stores them (UTF-16 with a
// terminating zero), so readers see exactly what a real registry would give them. Key paths and
// value names are UTF-8 text: every operation refuses one that is not with the kind `other` and
// the system's "The parameter is incorrect.".
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::platform {

enum class RegistryType { sz, expand_sz, multi_sz, binary, dword };
std::string_view registry_type_name(RegistryType type);  // "REG_SZ", "REG_BINARY", ...

struct RegistryValue {
  RegistryType type = RegistryType::sz;
  std::vector<std::uint8_t> data;  // the raw bytes

  // A text value: UTF-16LE of `utf8` followed by a zero character.
  static RegistryValue text(std::string_view utf8, RegistryType type = RegistryType::sz);
  static RegistryValue binary(std::vector<std::uint8_t> bytes);
  // The data read as UTF-16LE (ill-formed units become U+FFFD), zero characters included.
  std::string utf16_text() const;
  bool operator==(const RegistryValue&) const = default;
};

struct RegistryError {
  enum class Kind { not_found, other };
  Kind kind = Kind::other;
  std::string message;  // the system's error text
};

class Registry {
 public:
  virtual ~Registry() = default;
  // Creates the key with its missing parents, or opens it when it exists.
  virtual std::expected<void, RegistryError> create_key(std::string_view key) = 0;
  // Whether the key exists and can be opened for reading.
  virtual std::expected<void, RegistryError> open_key(std::string_view key) = 0;
  // A value of an existing key: not_found when the key or the value does not exist.
  virtual std::expected<RegistryValue, RegistryError> get_value(std::string_view key,
                                                                std::string_view name) = 0;
  // Writes a value into an existing key (not_found when the key does not exist).
  virtual std::expected<void, RegistryError> set_value(std::string_view key, std::string_view name,
                                                       const RegistryValue& value) = 0;
  // Deletes a value: not_found when the key or the value does not exist.
  virtual std::expected<void, RegistryError> delete_value(std::string_view key, std::string_view name) = 0;
};

// The registry of this machine, from the registry backend the build selects (here the JSON-file
// registry, kept in "registry.json" in the app data folder as it is at the call). When that folder
// cannot be had, every operation fails with its error.
std::shared_ptr<Registry> system_registry();

}  // namespace quillo::platform

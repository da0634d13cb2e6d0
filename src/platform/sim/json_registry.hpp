#pragma once
// The simulated registry: every key and value kept in one JSON file (by default "registry.json"
// in the app data folder), read before and written atomically after each change, so separate
// instances and later runs see the same registry. Key paths and value names compare without
// regard to ASCII case, as the system's do. Tests make operations fail with fail().
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/registry.hpp"

namespace quillo::platform::sim {

class JsonRegistry : public Registry {
 public:
  explicit JsonRegistry(std::filesystem::path file);

  std::expected<void, RegistryError> create_key(std::string_view key) override;
  std::expected<void, RegistryError> open_key(std::string_view key) override;
  std::expected<RegistryValue, RegistryError> get_value(std::string_view key, std::string_view name) override;
  std::expected<void, RegistryError> set_value(std::string_view key, std::string_view name,
                                               const RegistryValue& value) override;
  std::expected<void, RegistryError> delete_value(std::string_view key, std::string_view name) override;

  // Makes `operation` ("create_key", "open_key", "get_value", "set_value", "delete_value") fail
  // with `message` for keys that begin with `key_prefix` (ASCII case ignored); "" clears it.
  void fail(std::string operation, std::string key_prefix, std::string message);

  const std::filesystem::path& file() const { return file_; }

 private:
  struct Store;
  std::expected<Store, RegistryError> load() const;
  std::expected<void, RegistryError> save(const Store& store) const;
  std::optional<RegistryError> injected(std::string_view operation, std::string_view key) const;

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<std::string, std::string>> failures_;  // operation -> (prefix, message)
};

}  // namespace quillo::platform::sim

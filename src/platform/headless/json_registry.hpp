#pragma once
// The registry of this machine: every key and value kept in one JSON file (by default
// "registry.json" in the app data folder), read before and written atomically after each change, so
// separate instances and later runs see the same registry. A file that is no registry is moved
// aside as "registry.json.bad" and the registry starts empty. Key paths and value names compare
// without regard to ASCII case, as the system's do.
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/registry.hpp"

namespace quillo::platform::headless {

class JsonRegistry : public Registry {
 public:
  explicit JsonRegistry(std::filesystem::path file);

  std::expected<void, RegistryError> create_key(std::string_view key) override;
  std::expected<void, RegistryError> open_key(std::string_view key) override;
  std::expected<RegistryValue, RegistryError> get_value(std::string_view key, std::string_view name) override;
  std::expected<void, RegistryError> set_value(std::string_view key, std::string_view name,
                                               const RegistryValue& value) override;
  std::expected<void, RegistryError> delete_value(std::string_view key, std::string_view name) override;

  const std::filesystem::path& file() const { return file_; }

 protected:
  // Asked before each operation ("create_key", "open_key", "get_value", "set_value",
  // "delete_value") on `key`: an error ends the operation with it, before the file is touched.
  // Called with the registry's lock held. The file registry itself never fails here.
  virtual std::optional<RegistryError> injected_failure(std::string_view operation,
                                                        std::string_view key) const;

 private:
  struct Store;
  // The keys and values of the file's text, or why the text is no registry.
  static std::expected<Store, std::string> read_store(std::string_view text);
  // The registry in the file; a file that is no registry is moved aside as ".bad" and read as
  // an empty registry.
  std::expected<Store, RegistryError> load() const;
  std::expected<void, RegistryError> save(const Store& store) const;

  std::filesystem::path file_;
  mutable std::mutex mutex_;
};

}  // namespace quillo::platform::headless

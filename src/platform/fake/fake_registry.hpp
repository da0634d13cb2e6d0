#pragma once
// The JSON-file registry with failures on demand: tests make an operation fail for the keys
// below a prefix, as a real registry refuses access to some keys.
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/headless/json_registry.hpp"

namespace quillo::platform::fake {

class FakeRegistry : public headless::JsonRegistry {
 public:
  using JsonRegistry::JsonRegistry;

  // Makes `operation` ("create_key", "open_key", "get_value", "set_value", "delete_value") fail
  // with `message` for keys that begin with `key_prefix` (ASCII case ignored); "" clears it.
  void fail(std::string operation, std::string key_prefix, std::string message);

 protected:
  std::optional<RegistryError> injected_failure(std::string_view operation,
                                                std::string_view key) const override;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<std::string, std::string>, std::less<>>
      failures_;  // operation -> (prefix, message)
};

}  // namespace quillo::platform::fake

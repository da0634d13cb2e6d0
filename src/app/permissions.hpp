#pragma once
// The permission record the pages read at start-up and through check_permissions_cmd.
#include <string>

#include "json/json.hpp"

namespace quillo::app {

// What the program needs of the operating system's permissions: fixed on this platform.
struct PermissionStatus {
  std::string mic;
  std::string accessibility;
  std::string platform;
  bool operator==(const PermissionStatus&) const = default;
};

// mic "granted", accessibility "not_needed", platform "windows".
PermissionStatus build_permission_status();
// {"mic":...,"accessibility":...,"platform":...}, keys in that order.
json::OrderedJson serialize_permission_status(const PermissionStatus& status);

}  // namespace quillo::app

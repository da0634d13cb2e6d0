/*
 * Supplies a fixed permission record and writes it as an ordered JSON object, so the order of the
 * assignments decides the key order.
 */
#include "app/permissions.hpp"

namespace quillo::app {

PermissionStatus build_permission_status() { return PermissionStatus{"granted", "not_needed", "windows"}; }

json::OrderedJson serialize_permission_status(const PermissionStatus& status) {
  json::OrderedJson out = json::OrderedJson::object();
  out["mic"] = status.mic;
  out["accessibility"] = status.accessibility;
  out["platform"] = status.platform;
  return out;
}

}  // namespace quillo::app

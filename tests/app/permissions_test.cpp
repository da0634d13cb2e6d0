/*
 * Pins the exact JSON text of the permission status, so a changed value, key or key order fails.
 */
#include "app/permissions.hpp"

#include <gtest/gtest.h>

#include "json/json.hpp"

namespace quillo::app {
namespace {

TEST(PermissionStatus, IsTheFixedRecordByteForByte) {
  EXPECT_EQ(json::dump_compact(serialize_permission_status(build_permission_status())),
            R"({"mic":"granted","accessibility":"not_needed","platform":"windows"})");
}

}  // namespace
}  // namespace quillo::app

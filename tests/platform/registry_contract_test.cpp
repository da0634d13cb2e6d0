// What every registry backend must do, run against each backend of this machine and reported by its
// name (RegistryContract/JsonRegistry.*, RegistryContract/FakeRegistry.*).
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "platform/fake/fake_registry.hpp"
#include "platform/headless/json_registry.hpp"
#include "platform/registry.hpp"
#include "platform/temp_folder.hpp"

namespace quillo::platform {
namespace {

constexpr std::string_view run_key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr RegistryError::Kind not_found = RegistryError::Kind::not_found;

template <class Backend>
class RegistryContract : public test::TempFolderTest {
 protected:
  // A registry on the test's own store; a second call opens the same store again.
  std::shared_ptr<Registry> open() { return std::make_shared<Backend>(root_ / "store" / "registry.json"); }
  std::string stored_bytes() const {
    std::ifstream in(root_ / "store" / "registry.json", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

struct BackendName {
  template <class Backend>
  static std::string GetName(int) {
    if constexpr (std::is_same_v<Backend, headless::JsonRegistry>) return "JsonRegistry";
    if constexpr (std::is_same_v<Backend, fake::FakeRegistry>) return "FakeRegistry";
  }
};

using Backends = ::testing::Types<headless::JsonRegistry, fake::FakeRegistry>;
TYPED_TEST_SUITE(RegistryContract, Backends, BackendName);

TYPED_TEST(RegistryContract, MissingKeysAndValuesAreNotFound) {
  auto registry = this->open();
  EXPECT_EQ(registry->open_key(run_key).error().kind, not_found);
  EXPECT_EQ(registry->get_value(run_key, "Quillo Voice").error().kind, not_found);
  EXPECT_EQ(registry->set_value(run_key, "x", RegistryValue::binary({1})).error().kind, not_found);
  EXPECT_EQ(registry->delete_value(run_key, "Quillo Voice").error().kind, not_found);
  ASSERT_TRUE(registry->create_key(run_key).has_value());
  EXPECT_EQ(registry->get_value(run_key, "Quillo Voice").error().kind, not_found);
  EXPECT_EQ(registry->delete_value(run_key, "Quillo Voice").error().kind, not_found);
  ASSERT_TRUE(registry->set_value(run_key, "Quillo Voice", RegistryValue::binary({2, 0, 0})).has_value());
  EXPECT_TRUE(registry->delete_value(run_key, "quillo voice").has_value());
  EXPECT_EQ(registry->get_value(run_key, "Quillo Voice").error().kind, not_found);
  EXPECT_EQ(registry->delete_value(run_key, "Quillo Voice").error().kind, not_found);
}

TYPED_TEST(RegistryContract, CreatingAKeyMakesItsParentsAndKeepsWhatExists) {
  auto registry = this->open();
  ASSERT_TRUE(registry->create_key("Software\\Classes\\quillovoice\\shell").has_value());
  for (std::string_view key : {"Software", "Software\\Classes", "software\\classes\\QUILLOVOICE\\Shell"}) {
    EXPECT_TRUE(registry->open_key(key).has_value()) << key;
  }
  EXPECT_EQ(registry->open_key("Software\\Classes\\quillovoice\\shell\\open").error().kind, not_found);
  ASSERT_TRUE(registry->set_value("Software\\Classes", "URL Protocol", RegistryValue::text("")).has_value());
  ASSERT_TRUE(registry->create_key("SOFTWARE\\CLASSES").has_value());  // opens the existing key
  EXPECT_EQ(registry->get_value("Software\\Classes", "URL Protocol").value(), RegistryValue::text(""));
}

// Every type keeps its exact bytes; writing a value again replaces it (type included) under any
// case of its name, and the default value (the empty name) is a value of its own.
TYPED_TEST(RegistryContract, ValuesKeepTheirTypeAndBytesAndAreReplacedByName) {
  const RegistryValue values[] = {
      RegistryValue::text("\"/opt/Quillo Voice/quillovoice\" --minimized ☃ 🎙"),
      RegistryValue::text("%APPDATA%\\Quillo", RegistryType::expand_sz),
      RegistryValue{RegistryType::multi_sz, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}},
      RegistryValue::binary({}),
      RegistryValue::binary({0x00, 0xff, 0x10}),
      RegistryValue{RegistryType::dword, {1, 0, 0, 0}},
  };
  auto registry = this->open();
  ASSERT_TRUE(registry->create_key(run_key).has_value());
  for (const RegistryValue& value : values) {
    SCOPED_TRACE(registry_type_name(value.type));
    ASSERT_TRUE(registry->set_value(run_key, "Quillo Voice", value).has_value());
    EXPECT_EQ(registry->get_value(run_key, "QUILLO VOICE").value(), value);
    EXPECT_EQ(this->open()->get_value(run_key, "quillo voice").value(), value);  // as stored
  }
  EXPECT_EQ(registry->get_value(run_key, "").error().kind, not_found);
  ASSERT_TRUE(registry->set_value(run_key, "", RegistryValue::text("default")).has_value());
  EXPECT_EQ(registry->get_value(run_key, "").value(), RegistryValue::text("default"));
  EXPECT_EQ(registry->get_value(run_key, "Quillo Voice").value(), values[std::size(values) - 1]);
  ASSERT_TRUE(registry->delete_value(run_key, "Quillo Voice").has_value());
  EXPECT_EQ(registry->get_value(run_key, "Quillo Voice").error().kind, not_found);  // one value, not two
}

// A key path or value name that is not UTF-8 is refused by every operation, as the system refuses
// a bad parameter, and nothing is written: it was once kept under its name with the bad bytes
// replaced, so a later read of that other name found it.
TYPED_TEST(RegistryContract, NamesThatAreNotUtf8AreRefused) {
  auto registry = this->open();
  ASSERT_TRUE(registry->create_key(run_key).has_value());
  ASSERT_TRUE(registry->set_value(run_key, "Quillo Voice", RegistryValue::text("kept")).has_value());
  const std::string file_before = this->stored_bytes();
  const std::string bad_key = std::string(run_key) + "\\Quillo\xff";
  const std::string_view bad_names[] = {"Quillo\xff", "\xc3(", "\xed\xa0\x80", "\xe2\x82"};
  const auto refused = [](const auto& result) {
    return !result.has_value() && result.error().kind == RegistryError::Kind::other &&
           result.error().message == "The parameter is incorrect.";
  };
  EXPECT_TRUE(refused(registry->create_key(bad_key)));
  EXPECT_TRUE(refused(registry->open_key(bad_key)));
  for (const std::string_view name : bad_names) {
    SCOPED_TRACE(testing::PrintToString(std::string(name)));
    EXPECT_TRUE(refused(registry->set_value(run_key, name, RegistryValue::text("x"))));
    EXPECT_TRUE(refused(registry->get_value(run_key, name)));
    EXPECT_TRUE(refused(registry->delete_value(run_key, name)));
    EXPECT_TRUE(refused(registry->set_value(bad_key, "Quillo Voice", RegistryValue::text("x"))));
  }
  EXPECT_EQ(registry->get_value(run_key, "Quillo\uFFFD").error().kind, not_found);
  EXPECT_EQ(registry->open_key(std::string(run_key) + "\\Quillo\uFFFD").error().kind, not_found);
  EXPECT_EQ(this->stored_bytes(), file_before);
}

// Separate instances (another window of the program, the next run) see one registry.
TYPED_TEST(RegistryContract, ChangesAreSeenByAnotherInstance) {
  auto first = this->open();
  auto second = this->open();
  ASSERT_TRUE(first->create_key(run_key).has_value());
  EXPECT_TRUE(second->open_key(run_key).has_value());
  ASSERT_TRUE(second->set_value(run_key, "Quillo Voice", RegistryValue::text("on")).has_value());
  EXPECT_EQ(first->get_value(run_key, "Quillo Voice").value(), RegistryValue::text("on"));
  ASSERT_TRUE(first->delete_value(run_key, "Quillo Voice").has_value());
  EXPECT_EQ(second->get_value(run_key, "Quillo Voice").error().kind, not_found);
}

}  // namespace
}  // namespace quillo::platform

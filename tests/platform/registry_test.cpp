/*
 * Checks the registry kept in registry.json: what survives on disk, what happens to a damaged
 * file, and which errors callers get. Most tests prepare the temporary data folder first, then
 * call system_registry() and compare the returned errors, the captured log and the bytes left in
 * the folder. Calling system_registry() again checks that values come back from what was stored.
 * One test uses a FakeRegistry on the same file name to inject failures, and the last decodes
 * UTF-16 bytes without any registry.
 */
#include "platform/registry.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "log/log.hpp"
#include "platform/fake/fake_registry.hpp"
#include "platform/temp_folder.hpp"
#include "quillo/build_config.hpp"

namespace quillo::platform {
namespace {

using fake::FakeRegistry;

constexpr std::string_view run_key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

class JsonRegistryTest : public test::TempFolderTest {};

TEST_F(JsonRegistryTest, ValuesPersistInTheDataFolderAcrossInstances) {
  auto registry = system_registry();
  ASSERT_TRUE(registry->create_key(run_key).has_value());
  // Quotes, backslashes and a character outside ASCII all have to survive being written to the
  // JSON file and read back.
  const RegistryValue command = RegistryValue::text("\"C:\\Program Files\\Quillo Voice\\quillo.exe\" ☃");
  ASSERT_TRUE(registry->set_value(run_key, "Quillo Voice", command).has_value());
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "registry.json"));

  auto again = system_registry();
  // Key and value name are spelled in another case than when written, so lookup has to ignore
  // case.
  auto read = again->get_value("software\\microsoft\\windows\\currentversion\\run", "QUILLO VOICE");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, command);
  // UTF-16 with its terminating zero, as the system stores texts.
  EXPECT_EQ(read->utf16_text(), std::string("\"C:\\Program Files\\Quillo Voice\\quillo.exe\" ☃") + '\0');
  EXPECT_TRUE(again->open_key("SOFTWARE\\Microsoft").has_value());  // parents were created
}

// A registry file that is no registry is moved aside as registry.json.bad, byte for byte, and the
// registry starts empty, so the keys the program writes at every start can be written again.
TEST_F(JsonRegistryTest, ADamagedFileIsKeptAsideAndTheRegistryStartsEmpty) {
  // The last text is a valid 16-byte object followed by 1,048,576 spaces, so only its size can
  // make it refused. In the one before it, the byte E9 opens a three-byte UTF-8 sequence that the
  // quote after it breaks off.
  const std::pair<const char*, std::string> cases[] = {
      {"truncated", "{\"SOFTWARE\": "},
      {"not an object", "[]"},
      {"a key that is no object", "{\"SOFTWARE\": 5}"},
      {"a damaged value", "{\"SOFTWARE\": {\"x\": {\"type\": \"REG_SZ\", \"data\": \"0\"}}}"},
      {"not UTF-8", "{\"SOFTWARE\": {}, \"\xE9\": {}}"},
      {"larger than 1048576 bytes", "{\"SOFTWARE\": {}}" + std::string(1024 * 1024, ' ')},
  };
  for (const auto& [what, contents] : cases) {
    SCOPED_TRACE(what);
    // The copy kept for the previous case has to go, or the checks below could read it instead of
    // this case's.
    std::filesystem::remove(data_dir() / "registry.json.bad");
    write_data_file("registry.json", contents);
    log::Capture capture;
    auto registry = system_registry();
    // The oversized text does contain SOFTWARE, so not_found shows that nothing was taken over
    // from the refused file.
    EXPECT_EQ(registry->open_key("SOFTWARE").error().kind, RegistryError::Kind::not_found);
    EXPECT_EQ(read_data_file("registry.json.bad"), contents);
    // Opening a key writes nothing: a new registry.json first appears with create_key below.
    EXPECT_FALSE(data_file_exists("registry.json"));
    EXPECT_EQ(capture.count_containing("registry.json cannot be read as a registry ("), 1u);
    // For this case the label doubles as the exact reason expected in the log, so rewording it
    // breaks the check.
    if (std::string_view(what).starts_with("larger")) {
      EXPECT_EQ(capture.count_containing(std::string("a registry (") + what + ")"), 1u);
    }
    EXPECT_EQ(capture.count_containing("); moved it aside as " + (data_dir() / "registry.json.bad").string() +
                                       ", starting from an empty registry"),
              1u);
    ASSERT_TRUE(registry->create_key(run_key).has_value());
    ASSERT_TRUE(registry->set_value(run_key, "Quillo Voice", RegistryValue::text("x")).has_value());
    EXPECT_EQ(system_registry()->get_value(run_key, "Quillo Voice").value(), RegistryValue::text("x"));
    EXPECT_EQ(read_data_file("registry.json.bad"), contents);
    EXPECT_EQ(capture.count_containing("cannot be read as a registry"), 1u) << "said once";
  }
}

// When the damaged file cannot be kept aside (a folder stands at the copy's name), every
// operation reports it and the file stays as it is: it is never replaced without a copy.
TEST_F(JsonRegistryTest, ADamagedFileThatCannotBeKeptAsideIsLeftAsItIs) {
  const std::string contents = "{\"SOFTWARE\": ";
  write_data_file("registry.json", contents);
  // A file cannot be renamed onto a folder, and the inner folder keeps this one from being removed
  // as an empty one.
  std::filesystem::create_directories(data_dir() / "registry.json.bad" / "inner");
  log::Capture capture;
  auto registry = system_registry();
  const auto refused = registry->open_key("SOFTWARE");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, RegistryError::Kind::other);
  EXPECT_EQ(refused.error().message,
            "the registry file " + (data_dir() / "registry.json").string() + " is damaged");
  EXPECT_FALSE(registry->create_key(run_key).has_value());
  EXPECT_FALSE(registry->set_value("SOFTWARE", "x", RegistryValue::text("y")).has_value());
  EXPECT_EQ(read_data_file("registry.json"), contents);
  // One message for each of the three calls above: the damaged file stays in place, so every
  // operation meets it again.
  EXPECT_EQ(capture.count_containing("registry.json cannot be read as a registry ("), 3u);
  EXPECT_EQ(capture.count_containing("); no copy kept: "), 3u);
}

TEST_F(JsonRegistryTest, InjectedFailuresHitOnlyTheirKeys) {
  FakeRegistry registry(data_dir() / "registry.json");
  // The failure also covers keys below the given one, in any case: it hits
  // Software\Classes\quillovoice, while run_key lies under SOFTWARE\Microsoft and passes.
  registry.fail("create_key", "SOFTWARE\\Classes", "Access is denied.");
  const auto refused = registry.create_key("Software\\Classes\\quillovoice");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, RegistryError::Kind::other);
  EXPECT_EQ(refused.error().message, "Access is denied.");
  EXPECT_TRUE(registry.create_key(run_key).has_value());
  // An empty message lifts the injected failure, so the call refused above now succeeds.
  registry.fail("create_key", "", "");
  EXPECT_TRUE(registry.create_key("Software\\Classes\\quillovoice").has_value());
}

// With a regular file where the app data folder belongs, every operation reports the folder's
// error and nothing is written in the working folder (or anywhere else).
TEST_F(JsonRegistryTest, AnAppDataFolderThatIsAFileIsReported) {
  std::filesystem::create_directories(root_ / "data");
  std::ofstream(root_ / "data" / build::app_identifier) << "not a folder";
  const std::filesystem::path cwd = root_ / "cwd";
  std::filesystem::create_directories(cwd);
  const std::filesystem::path was = std::filesystem::current_path();
  // A registry that fell back to a relative path would write into this empty folder, where the
  // check at the end finds it.
  std::filesystem::current_path(cwd);
  auto registry = system_registry();
  // The operations return different result types. Reducing each to an optional error lets all five
  // share one array, where nullopt means the call wrongly succeeded.
  const auto error_of = [](const auto& result) -> std::optional<RegistryError> {
    if (result) return std::nullopt;
    return result.error();
  };
  const std::optional<RegistryError> errors[] = {
      error_of(registry->create_key(run_key)),
      error_of(registry->open_key(run_key)),
      error_of(registry->get_value(run_key, "Quillo Voice")),
      error_of(registry->set_value(run_key, "Quillo Voice", RegistryValue::text("x"))),
      error_of(registry->delete_value(run_key, "Quillo Voice")),
  };
  // The working folder belongs to the whole process, so it is restored before the first ASSERT,
  // which could leave the test early.
  std::filesystem::current_path(was);
  for (const auto& error : errors) {
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, RegistryError::Kind::other);
    EXPECT_TRUE(error->message.starts_with("Failed to create app data dir: ")) << error->message;
  }
  EXPECT_TRUE(std::filesystem::is_empty(cwd));
  EXPECT_TRUE(std::filesystem::is_regular_file(root_ / "data" / build::app_identifier));
}

TEST(RegistryValue, Utf16DecodingReplacesLoneSurrogates) {
  // The bytes are little-endian pairs: 00 D8 is D800, a high surrogate, and the b after it is no
  // low surrogate, so D800 becomes U+FFFD and b is kept. The final 41 is half a unit and also
  // becomes U+FFFD, not A.
  RegistryValue value{RegistryType::sz, {'a', 0, 0x00, 0xD8, 'b', 0, 0x41}};
  EXPECT_EQ(value.utf16_text(), "a\uFFFDb\uFFFD");
}

}  // namespace
}  // namespace quillo::platform

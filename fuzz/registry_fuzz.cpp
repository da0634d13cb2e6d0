// registry.json as the file registry reads it: any file gives values or an error, never a crash;
// a value set over it reads back as set (a name that is not UTF-8 is refused), and what was there
// before under other names stays.
#include <filesystem>
#include <vector>

#include "fuzz_folder.hpp"
#include "fuzz_input.hpp"
#include "platform/headless/json_registry.hpp"
#include "text/text.hpp"

using namespace quillo;
namespace fs = std::filesystem;

// Parts: the file's bytes, a key path, a value name, the value's bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path file = fuzz::folder_root("registry") / "registry.json";
  const auto parts = fuzz::parts(fuzz::as_text(data, size));
  fuzz::write_bytes(file, parts[0]);
  const std::string_view key = parts.size() > 1 ? parts[1] : std::string_view("Software\\Quillo");
  const std::string_view name = parts.size() > 2 ? parts[2] : std::string_view("Run");
  const std::string_view bytes = parts.size() > 3 ? parts[3] : std::string_view("x");

  platform::headless::JsonRegistry registry(file);
  (void)registry.open_key(key);
  const auto before = registry.get_value("Software\\Other", "kept");
  const platform::RegistryValue value =
      platform::RegistryValue::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  const auto set = registry.set_value(key, name, value);
  if (!text::is_valid_utf8(key) || !text::is_valid_utf8(name)) {
    fuzz::require(!set && set.error().message == "The parameter is incorrect.",
                  "a name that is not UTF-8 was not refused");
  }
  if (!set) return 0;
  const auto read = registry.get_value(key, name);
  fuzz::require(read.has_value() && *read == value, "a value set does not read back");
  if (before && !text::equals_ascii_case_insensitive(key, "Software\\Other")) {
    const auto after = registry.get_value("Software\\Other", "kept");
    fuzz::require(after.has_value() && *after == *before, "a value of another key changed");
  }
  (void)registry.delete_value(key, name);
  return 0;
}

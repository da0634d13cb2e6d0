// settings.json and hotkeys.json as start-up reads them, from a folder of the fuzzer's own:
// any file gives a record, a file that is no settings object (or has a member of the wrong type)
// is kept aside byte for byte, and the hotkeys always come out valid (the defaults when the
// file's are not).
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "app/settings.hpp"
#include "fuzz_input.hpp"
#include "hotkeys/config.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "platform/paths.hpp"
#include "quillo/build_config.hpp"
#include "text/text.hpp"

using namespace quillo;
namespace fs = std::filesystem;

namespace {

const fs::path& data_folder() {
  static const fs::path root = [] {
    log::set_stdout_enabled(false);
    const fs::path dir = fs::temp_directory_path() / ("quillo-fuzz-settings-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    platform::set_folder_root_for_testing(dir);
    return dir;
  }();
  static const fs::path data = root / "data" / build::app_identifier;
  return data;
}

void write(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const fs::path& folder = data_folder();
  fs::create_directories(folder);
  std::error_code ignored;
  fs::remove(folder / "settings.json.bad", ignored);
  write(folder / "settings.json", input);
  const app::Settings settings = app::load_settings();
  fuzz::require(app::is_valid_language(settings.language), "an invalid language was taken");
  if (fs::exists(folder / "settings.json.bad")) {
    fuzz::require(read(folder / "settings.json.bad") == input, "the kept copy differs from the file");
    // A settings object kept aside for a member of the wrong type still gives its other values.
    const auto value = json::parse_lenient(input);
    const bool an_object = value && value->is_object() && text::is_valid_utf8(input) && size <= 64 * 1024;
    fuzz::require(an_object || settings.autostart_initialized, "a damaged file was taken for a first launch");
  }

  write(folder / "hotkeys.json", input);
  const hotkeys::HotkeyConfig config = hotkeys::load_hotkeys();
  (void)hotkeys::split_hotkey_config(config);
  for (const std::string* shortcut : {&config.dictation, &config.command}) {
    fuzz::require(!shortcut->empty(), "dictation or command came out empty");
  }
  return 0;
}

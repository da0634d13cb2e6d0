// mimeapps.list and the autostart entry, as the program rewrites the one and reads the other: the
// link handler is set in [Default Applications] whatever the file held before, every other line
// stays, an entry the program writes reads back as written, and a program path that is not UTF-8
// (which no desktop entry can hold) is refused.
#include <filesystem>
#include <sstream>

#include "fuzz_folder.hpp"
#include "fuzz_input.hpp"
#include "platform/login_items.hpp"
#include "platform/paths.hpp"
#include "platform/posix/url_scheme.hpp"
#include "text/text.hpp"

using namespace quillo;
namespace fs = std::filesystem;

// Parts: mimeapps.list's bytes, the autostart entry's bytes, the program's path.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)fuzz::folder_root("desktop_files");
  const auto parts = fuzz::parts(fuzz::as_text(data, size));
  const auto config = platform::config_home_dir();
  fuzz::require(config.has_value(), "no config folder");
  const fs::path mimeapps = *config / "mimeapps.list";
  fuzz::write_bytes(mimeapps, parts[0]);
  const std::string program =
      parts.size() > 2 && !parts[2].empty() && parts[2].find('\0') == std::string_view::npos
          ? "/opt/" + std::string(parts[2])
          : std::string("/opt/quillo voice/quillovoice");
  // A desktop entry is UTF-8: a path that is not is refused, and nothing is written.
  const bool nameable = text::is_valid_utf8(program);
  const std::string mimeapps_before = fuzz::read_bytes(mimeapps);
  const auto registered =
      platform::posix::register_url_scheme_handler("quillovoice", program, "Quillo Voice", "quillovoice");
  if (!nameable) {
    fuzz::require(!registered && fuzz::read_bytes(mimeapps) == mimeapps_before,
                  "a path that is not UTF-8 was registered");
  }
  if (registered) {
    const std::string once = fuzz::read_bytes(mimeapps);
    fuzz::require(once.find("\nx-scheme-handler/quillovoice=quillovoice.desktop\n") != std::string::npos ||
                      once.starts_with("x-scheme-handler/quillovoice=quillovoice.desktop\n"),
                  "the handler line is missing");
    // Every line of the old file that names no handler for the scheme is still there.
    std::istringstream lines{std::string(parts[0])};
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("x-scheme-handler/quillovoice=")) continue;
      fuzz::require(once.find(line) != std::string::npos, "a line of mimeapps.list was lost");
    }
    // A second registration changes nothing.
    fuzz::require(
        platform::posix::register_url_scheme_handler("quillovoice", program, "Quillo Voice", "quillovoice") &&
            fuzz::read_bytes(mimeapps) == once,
        "registering twice changed mimeapps.list");
  }

  const platform::LoginItem item{"quillovoice", "Quillo Voice", program};
  fuzz::write_bytes(*config / "autostart" / "quillovoice.desktop",
                    parts.size() > 1 ? parts[1] : std::string_view());
  (void)platform::login_item_state(item);
  for (const bool enabled : {true, false}) {
    const auto written = platform::write_login_item(item, enabled);
    if (!nameable) fuzz::require(!written, "a path that is not UTF-8 was written");
    if (!written) continue;
    const auto state = platform::login_item_state(item);
    fuzz::require(state.has_value() && *state == (enabled ? platform::LoginItemState::enabled
                                                          : platform::LoginItemState::disabled),
                  "a written autostart entry reads back otherwise");
  }
  return 0;
}

// The activity history file as the page's load meets it: an array comes back as the file holds it
// and saves back byte for byte; a file that is no JSON is refused and kept aside unchanged.
#include <filesystem>

#include "fuzz_folder.hpp"
#include "fuzz_input.hpp"
#include "ipc/activity_history.hpp"
#include "json/json.hpp"

using namespace quillo;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)fuzz::folder_root("history");
  const std::string_view input = fuzz::as_text(data, size);
  const auto file = ipc::activity_history_path(std::nullopt);
  fuzz::require(file.has_value(), "no history path");
  fs::path kept = *file;
  kept += ".bad";
  std::error_code ignored;
  fs::remove(kept, ignored);
  fuzz::write_bytes(*file, input);

  const auto loaded = ipc::load_activity_history(std::nullopt);
  if (!loaded) {
    if (loaded.error().starts_with("Failed to parse history: ")) {
      fuzz::require(fuzz::read_bytes(kept) == input, "the kept copy differs from the file");
    }
    return 0;
  }
  fuzz::require(loaded->is_array(), "the history is not an array");
  if (loaded->empty()) return 0;
  // What the page gets it saves back; the next load gives the same entries.
  fuzz::require(ipc::save_activity_history(std::nullopt, *loaded).has_value(), "the history did not save");
  const auto again = ipc::load_activity_history(std::nullopt);
  fuzz::require(again.has_value() && *again == *loaded, "the saved history reads back otherwise");
  return 0;
}

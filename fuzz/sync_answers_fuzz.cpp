// The web service's answers of the synced user data (vocabulary, snippets, writing styles) and a
// vocabulary file's import: every answer gives a list or a reason, and an imported word list
// written back and read again is the same list.
#include "account/user_data.hpp"
#include "account/vocabulary_files.hpp"
#include "fuzz_input.hpp"
#include "json/json.hpp"

using namespace quillo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  if (const auto answer = json::parse_strict_keeping_repeats(input)) {
    (void)account::read_vocabulary_words(*answer);
    if (const auto snippets = account::read_snippets(*answer)) {
      (void)account::snippets_to_json(*snippets);
    } else {
      fuzz::require(!snippets.error().empty(), "snippets refused without a reason");
    }
    if (const auto styles = account::read_writing_styles(*answer)) {
      (void)account::writing_styles_to_json(*styles);
    } else {
      fuzz::require(!styles.error().empty(), "styles refused without a reason");
    }
  }
  const auto words = account::vocabulary_from_text(input);
  if (!words) {
    fuzz::require(!words.error().empty(), "an import refused without a reason");
    return 0;
  }
  const auto again = account::vocabulary_from_text(account::vocabulary_file_text(*words));
  fuzz::require(again.has_value() && *again == *words, "an imported list does not read back to itself");
  return 0;
}

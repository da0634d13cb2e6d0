// Shortcut texts as hotkeys.json and the hotkey commands hand them over: parsing, the
// normalised form, the conflict rule and the split into bindings; conflict is symmetric.
#include "fuzz_input.hpp"
#include "hotkeys/config.hpp"

using namespace quillo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto texts = fuzz::parts(fuzz::as_text(data, size));
  for (std::string_view text : texts) {
    const auto parsed = hotkeys::parse_hotkey(text);
    (void)hotkeys::normalize_hotkey(text);
    (void)hotkeys::is_fn_shortcut(text);
    fuzz::require(hotkeys::is_modifier_only(text) == (parsed && parsed->key.empty()),
                  "modifier-only disagrees with the parse");
  }
  if (texts.size() >= 2) {
    fuzz::require(
        hotkeys::hotkeys_conflict(texts[0], texts[1]) == hotkeys::hotkeys_conflict(texts[1], texts[0]),
        "conflict is not symmetric");
  }
  hotkeys::HotkeyConfig config;
  std::string* fields[] = {&config.dictation, &config.command, &config.handsfree, &config.paste};
  for (std::size_t i = 0; i < 4 && i < texts.size(); ++i) *fields[i] = std::string(texts[i]);
  (void)hotkeys::split_hotkey_config(config);
  return 0;
}

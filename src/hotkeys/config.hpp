#pragma once
// The four hotkey actions and their shortcut strings: defaults, the shortcut syntax, the clash
// test, and hotkeys.json as read at start-up (with its one migration and its validity test).
//
// A shortcut string is "+"-joined tokens ("ctrl+shift", "ctrl+alt+space", "control+alt+KeyV").
// Three kinds: an Fn shortcut (begins with "fn"), a modifier-only shortcut (parse_hotkey gives an
// empty key), or a global shortcut, valid when the shell's global-shortcut parser accepts it.
#include <array>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell_shortcuts.hpp"

namespace quillo::hotkeys {

struct HotkeyConfig {
  std::string dictation;
  std::string command;
  std::string handsfree;  // empty: no shortcut
  std::string paste;      // empty: no shortcut
  bool operator==(const HotkeyConfig&) const = default;
};

// dictation "ctrl+shift", command "ctrl+super+alt+enter", handsfree "ctrl+alt+space",
// paste "ctrl+alt+v".
HotkeyConfig default_hotkeys();

// The global shortcut given to an action whose real shortcut the keyboard hook serves.
inline constexpr std::string_view FALLBACK_SHORTCUT = "ctrl+shift+enter";

// hotkeys.json in the program's data folder (created with its parents); the folder's errors.
std::expected<std::filesystem::path, std::string> hotkeys_path();

// ASCII letters lower-cased, then "control" -> "ctrl", "win", "meta", "command" -> "super", as
// substrings, in that order. Only for comparing with the old default set.
std::string normalize_hotkey(std::string_view shortcut);

struct ParsedShortcut {
  std::string key;  // empty for a modifier-only shortcut; otherwise trimmed, case as written
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool super = false;
  bool operator==(const ParsedShortcut&) const = default;
};

// Splits at "+", trims each part; modifier tokens set their flag, any other part (an empty one
// too) becomes the key, the last one winning. None when no modifier is set.
std::optional<ParsedShortcut> parse_hotkey(std::string_view shortcut);

// Lower-case form (full Unicode lower-casing) at least two bytes long that begins with "fn".
bool is_fn_shortcut(std::string_view shortcut);
// parse_hotkey accepts it with an empty key.
bool is_modifier_only(std::string_view shortcut);

// True exactly when one is modifier-only and its modifiers are all among the other's, except
// that equal modifier-only sets do not clash; false when either is empty or does not parse, and
// when both have a key.
bool hotkeys_conflict(std::string_view a, std::string_view b);

// hotkeys.json as start-up reads it: the defaults when the path fails or there is no file
// (silently); the defaults and a copy kept as hotkeys.json.bad, said in one warn line, when the
// file cannot be read as a JSON object (unreadable, not UTF-8, not JSON, another value) or is
// larger than 64 KiB (that one also with the reset warning); the old default set migrated; the
// defaults with the warning "Invalid, duplicate, or conflicting hotkeys in hotkeys.json, resetting
// to defaults" when the set is invalid, duplicate or clashing. hotkeys.json is never written here.
HotkeyConfig load_hotkeys();

// What start-up keeps of a configuration: the values of the six hotkey members of the shared state.
struct HotkeyBindings {
  std::map<std::string, std::string> fn_bindings;             // action -> Fn shortcut string
  std::map<std::string, std::string> modifier_only_bindings;  // action -> modifier-only string
  platform::Shortcut dictation_hotkey;
  platform::Shortcut command_hotkey;
  std::optional<platform::Shortcut> handsfree_hotkey;
  std::optional<platform::Shortcut> paste_hotkey;
  bool operator==(const HotkeyBindings&) const = default;

  // The parsed global shortcut of an action by name (none for handsfree and paste without one,
  // and for a name that is no action). `set_parsed` ignores none for dictation and command, which
  // always have one, and a name that is no action.
  std::optional<platform::Shortcut> parsed(std::string_view action) const;
  void set_parsed(std::string_view action, std::optional<platform::Shortcut> value);
  // The action's shortcut string: its modifier-only entry, else its Fn entry, else the text form
  // of its parsed global shortcut.
  std::string current_string(std::string_view action) const;
};

HotkeyBindings split_hotkey_config(const HotkeyConfig& config);

// The four hotkey actions, in the order the hotkey commands list them.
enum class HotkeyAction { dictation, command, handsfree, paste };

// What the program knows of each action: one row each, read by the loading and saving of
// hotkeys.json, the bindings, the dispatch and the hotkey commands.
struct HotkeyActionInfo {
  HotkeyAction action;
  std::string_view name;              // its key in hotkeys.json and the commands' `which`
  std::string_view label;             // its name on the settings page, in the commands' refusals
  std::string_view default_shortcut;  // as default_hotkeys gives it
  bool may_be_empty;                  // handsfree and paste may have no shortcut
  std::string HotkeyConfig::*config;  // its string in HotkeyConfig
  // Its parsed global shortcut in HotkeyBindings: always one (dictation, command) or maybe none.
  platform::Shortcut HotkeyBindings::*required;
  std::optional<platform::Shortcut> HotkeyBindings::*optional;
};

inline constexpr std::array<HotkeyActionInfo, 4> hotkey_action_table{{
    {HotkeyAction::dictation, "dictation", "Voice dictation", "ctrl+shift", false, &HotkeyConfig::dictation,
     &HotkeyBindings::dictation_hotkey, nullptr},
    {HotkeyAction::command, "command", "Vaver Avor", "ctrl+super+alt+enter", false, &HotkeyConfig::command,
     &HotkeyBindings::command_hotkey, nullptr},
    {HotkeyAction::handsfree, "handsfree", "Hands-free voice dictation", "ctrl+alt+space", true,
     &HotkeyConfig::handsfree, nullptr, &HotkeyBindings::handsfree_hotkey},
    {HotkeyAction::paste, "paste", "Paste last result", "ctrl+alt+v", true, &HotkeyConfig::paste, nullptr,
     &HotkeyBindings::paste_hotkey},
}};

const HotkeyActionInfo& hotkey_action_info(HotkeyAction action);
// The row of an action's name; none for any other name.
const HotkeyActionInfo* hotkey_action_named(std::string_view name);

// load_hotkeys followed by split_hotkey_config: start-up's hotkey step.
HotkeyBindings load_hotkey_config();

// The current shortcut string of an action ("dictation", "command", "handsfree", "paste"): its
// modifier-only entry, else its Fn entry, else the text form of its parsed global shortcut
// ("" for handsfree and paste without one).
std::string current_hotkey_string(const std::map<std::string, std::string>& modifier_only_bindings,
                                  const std::map<std::string, std::string>& fn_bindings,
                                  std::string_view action, const std::optional<platform::Shortcut>& parsed);

}  // namespace quillo::hotkeys

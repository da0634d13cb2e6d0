/*
 * Turns hotkeys.json into the shortcuts that start-up works with. The file passes size, UTF-8 and
 * JSON checks, its strings are laid over the defaults, an untouched old default set is migrated,
 * and the resulting set is accepted or dropped as a whole. The accepted strings are then sorted by
 * kind into Fn entries, modifier-only entries and parsed global shortcuts. hotkey_action_table
 * drives most steps through member pointers, so a row ties an action's name to its members.
 * Nothing here takes a lock; a HotkeyBindings object is plain data.
 */
#include "hotkeys/config.hpp"

#include <array>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "json/json.hpp"
#include "log/log.hpp"
#include "platform/paths.hpp"
#include "text/text.hpp"

namespace quillo::hotkeys {
namespace {

constexpr std::string_view invalid_hotkeys_warning =
    "Invalid, duplicate, or conflicting hotkeys in hotkeys.json, resetting to defaults";

// The defaults before the command shortcut moved to ctrl+super+alt+enter.
const HotkeyConfig old_default_set{"ctrl+shift", "ctrl+alt+enter", "ctrl+alt+space", "ctrl+alt+v"};

// hotkeys.json holds four short strings; a larger file is no hotkeys file and is not read.
constexpr std::uintmax_t max_hotkeys_file_bytes = 64 * 1024;

// Every occurrence of `from`, left to right, replaced in one pass into a new string.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  // `from` must not be empty: an empty match would leave `pos` where it is and the loop would not
  // end. The search resumes after the match in the source, so inserted text is not searched again.
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (std::size_t hit = s.find(from); hit != std::string_view::npos; hit = s.find(from, pos)) {
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

// Keeps a copy of a hotkeys file that cannot be read as hotkeys beside it, so that the user's
// shortcuts survive the next save, and says so in one line.
void keep_damaged_hotkeys(const std::filesystem::path& path, std::string_view why) {
  // A failed copy changes just the log line; the callers return the defaults either way.
  if (auto kept = platform::keep_damaged_file(path, platform::KeepAside::copy); !kept) {
    log::warn(log::target::lib,
              "hotkeys.json cannot be read as hotkeys ({}); using the default hotkeys, no copy kept: {}", why,
              kept.error());
  } else {
    log::warn(log::target::lib,
              "hotkeys.json cannot be read as hotkeys ({}); {} {}, using the default hotkeys", why, kept->how,
              kept->path.string());
  }
}

// The kind of one shortcut string, and its parsed global shortcut when it is neither Fn nor
// modifier-only and the service accepts it.
struct Classified {
  bool fn = false;
  bool modifier_only = false;
  std::optional<platform::Shortcut> parsed;
};

Classified classify(std::string_view shortcut) {
  // For example, "ctrl+shift" is modifier-only and is not given to the global-shortcut parser,
  // while "ctrl+alt+v" is. A string the parser refuses leaves all three members unset, which
  // is_valid reads as unusable for dictation and command.
  Classified c;
  c.fn = is_fn_shortcut(shortcut);
  c.modifier_only = is_modifier_only(shortcut);
  if (!c.fn && !c.modifier_only) {
    if (auto parsed = platform::parse_shortcut(shortcut)) c.parsed = std::move(*parsed);
  }
  return c;
}

bool is_valid(const HotkeyConfig& config) {
  const Classified dictation = classify(config.dictation);
  const Classified command = classify(config.command);
  if (!dictation.fn && !dictation.modifier_only && !dictation.parsed) return false;
  if (!command.fn && !command.modifier_only && !command.parsed) return false;
  // Compares the parsed values, not the text, because hotkeys_conflict reports no clash between
  // two shortcuts that both have a key.
  if (dictation.parsed && command.parsed && *dictation.parsed == *command.parsed) return false;
  // A bare "fn" holds no modifier, so parse_hotkey refuses it and the pair loop below cannot see
  // the duplicate. "Fn" and "fn" count as the same shortcut.
  if (dictation.fn && command.fn && text::equals_ascii_case_insensitive(config.dictation, config.command)) {
    return false;
  }
  // Every pair of actions once.
  for (std::size_t i = 0; i < hotkey_action_table.size(); ++i) {
    for (std::size_t j = i + 1; j < hotkey_action_table.size(); ++j) {
      const std::string& a = config.*hotkey_action_table[i].config;
      const std::string& b = config.*hotkey_action_table[j].config;
      if (hotkeys_conflict(a, b)) return false;
      // Two modifier-only shortcuts of the same modifiers, in whatever order or spelling, are one
      // chord: the hook would serve it to the first binding only.
      if (is_modifier_only(a) && is_modifier_only(b) && parse_hotkey(a) == parse_hotkey(b)) return false;
    }
  }
  return true;
}

platform::Shortcut fallback_shortcut() {
  // The fallback is a fixed text the parser always accepts.
  return *platform::parse_shortcut(FALLBACK_SHORTCUT);
}

}  // namespace

HotkeyConfig default_hotkeys() {
  HotkeyConfig defaults;
  // The table is the source of the default strings, so a default is changed in its row.
  for (const HotkeyActionInfo& info : hotkey_action_table) defaults.*info.config = info.default_shortcut;
  return defaults;
}

const HotkeyActionInfo& hotkey_action_info(HotkeyAction action) {
  // The enum value is the row index, without a range check: the rows must stay in the order of the
  // enumerators.
  return hotkey_action_table[static_cast<std::size_t>(action)];
}

// The match is exact and case-sensitive. The pointer refers to the constant table, so it stays
// valid and the caller does not own it.
const HotkeyActionInfo* hotkey_action_named(std::string_view name) {
  for (const HotkeyActionInfo& info : hotkey_action_table) {
    if (info.name == name) return &info;
  }
  return nullptr;
}

std::expected<std::filesystem::path, std::string> hotkeys_path() {
  auto folder = platform::app_data_dir();
  if (!folder) return std::unexpected(folder.error());
  return *folder / "hotkeys.json";
}

std::string normalize_hotkey(std::string_view shortcut) {
  // "Control+Win+Alt+Enter" becomes "ctrl+super+alt+enter". Token order and spaces are kept, so
  // "shift+ctrl" does not equal "ctrl+shift" here, although parse_hotkey reads both alike.
  std::string s = replace_all(text::ascii_lower(shortcut), "control", "ctrl");
  s = replace_all(s, "win", "super");
  s = replace_all(s, "meta", "super");
  return replace_all(s, "command", "super");
}

std::optional<ParsedShortcut> parse_hotkey(std::string_view shortcut) {
  // "control+alt+KeyV" gives ctrl, alt and the key "KeyV"; "enter" gives none, for want of a
  // modifier.
  ParsedShortcut parsed;
  bool any_modifier = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = shortcut.find('+', start);
    const std::string_view part = text::trim(
        shortcut.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    const std::string lower = text::to_lower(part);
    if (lower == "ctrl" || lower == "control") {
      parsed.ctrl = any_modifier = true;
    } else if (lower == "shift") {
      parsed.shift = any_modifier = true;
    } else if (lower == "alt" || lower == "option") {
      parsed.alt = any_modifier = true;
    } else if (lower == "super" || lower == "meta" || lower == "cmd" || lower == "command" ||
               lower == "win") {
      parsed.super = any_modifier = true;
    } else {
      // A later empty part overwrites an earlier key: "ctrl+a+" ends with an empty key and so
      // counts as modifier-only.
      parsed.key = std::string(part);
    }
    // Tested after the part is handled, so the text behind the last plus, or a string without any
    // plus, is still read.
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (!any_modifier) return std::nullopt;
  return parsed;
}

bool is_fn_shortcut(std::string_view shortcut) {
  // The string is tested as a whole and not trimmed here, so "fn+space" passes and " fn" does not.
  const std::string lower = text::to_lower(shortcut);
  return lower.size() >= 2 && lower.starts_with("fn");
}

bool is_modifier_only(std::string_view shortcut) {
  const auto parsed = parse_hotkey(shortcut);
  // The first test matters: an empty string parses to none, and so is not modifier-only.
  return parsed && parsed->key.empty();
}

bool hotkeys_conflict(std::string_view a, std::string_view b) {
  // An empty string stands for no shortcut and so clashes with nothing.
  if (a.empty() || b.empty()) return false;
  const auto pa = parse_hotkey(a);
  const auto pb = parse_hotkey(b);
  if (!pa || !pb) return false;
  const bool a_has_key = !pa->key.empty();
  const bool b_has_key = !pb->key.empty();
  if (a_has_key && b_has_key) return false;
  // Every modifier of `inner` is also set in `outer`.
  const auto within = [](const ParsedShortcut& inner, const ParsedShortcut& outer) {
    return (!inner.ctrl || outer.ctrl) && (!inner.shift || outer.shift) && (!inner.alt || outer.alt) &&
           (!inner.super || outer.super);
  };
  // The chord "ctrl+shift" lies within "ctrl+shift+enter", so holding the longer shortcut's
  // modifiers already completes the shorter one. "ctrl+alt" does not lie within "ctrl+shift+v", as
  // alt is missing there.
  if (!a_has_key && b_has_key) return within(*pa, *pb);
  if (a_has_key && !b_has_key) return within(*pb, *pa);
  const bool same =
      pa->ctrl == pb->ctrl && pa->shift == pb->shift && pa->alt == pb->alt && pa->super == pb->super;
  // Both are modifier-only here. "ctrl+shift" clashes with "ctrl+shift+alt" but not with
  // "ctrl+alt". Equal sets are left to is_valid, which rejects them itself.
  return !same && (within(*pa, *pb) || within(*pb, *pa));
}

HotkeyConfig load_hotkeys() {
  const HotkeyConfig defaults = default_hotkeys();
  const auto path = hotkeys_path();
  if (!path) return defaults;
  std::error_code ec;
  // symlink_status does not follow a link, so a link whose target is gone counts as present and is
  // not taken for a missing file. A status that cannot be read counts as missing.
  if (!std::filesystem::exists(std::filesystem::symlink_status(*path, ec))) return defaults;
  // A file that exists but is no hotkeys object is kept aside and the defaults are used; the
  // file itself is left alone until the user changes a hotkey.
  if (const auto size = std::filesystem::file_size(*path, ec); !ec && size > max_hotkeys_file_bytes) {
    // A file of exactly 65536 bytes is still read. When the size cannot be determined, the read
    // below decides.
    log::warn(log::target::lib, "{}", invalid_hotkeys_warning);
    keep_damaged_hotkeys(*path, fmt::format("larger than {} bytes", max_hotkeys_file_bytes));
    return defaults;
  }
  const auto contents = platform::read_file(*path);
  if (!contents) {
    keep_damaged_hotkeys(*path, contents.error());
    return defaults;
  }
  if (!text::is_valid_utf8(*contents)) {
    keep_damaged_hotkeys(*path, "not valid UTF-8");
    return defaults;
  }
  const auto parsed = json::parse_lenient(*contents);
  if (!parsed || !parsed->is_object()) {
    keep_damaged_hotkeys(*path, parsed ? std::string("not a JSON object") : parsed.error());
    return defaults;
  }
  const json::Json& doc = *parsed;

  // A missing key or a value that is no string keeps its default. An empty string is taken over as
  // written, which is how a file turns off handsfree or paste.
  HotkeyConfig config = defaults;
  {
    for (const HotkeyActionInfo& info : hotkey_action_table) {
      auto found = doc.find(std::string(info.name));
      if (found != doc.end() && found->is_string()) config.*info.config = found->get<std::string>();
    }
  }

  // All four must match, so a set with one shortcut of the user's own is left alone. Missing keys
  // already hold defaults: a file with just command "ctrl+alt+enter" matches too. The change is
  // made in memory and repeats at the next load while the file stays the same.
  if (normalize_hotkey(config.dictation) == old_default_set.dictation &&
      normalize_hotkey(config.command) == old_default_set.command &&
      normalize_hotkey(config.handsfree) == old_default_set.handsfree &&
      normalize_hotkey(config.paste) == old_default_set.paste) {
    config.command = defaults.command;
  }

  // One bad entry drops all four: dictation "ctrl+alt" beside the default paste "ctrl+alt+v"
  // clashes, and the user's other strings are dropped with it. No copy is kept in this case.
  if (!is_valid(config)) {
    log::warn(log::target::lib, "{}", invalid_hotkeys_warning);
    return defaults;
  }
  return config;
}

HotkeyBindings split_hotkey_config(const HotkeyConfig& config) {
  HotkeyBindings out;
  for (const HotkeyActionInfo& info : hotkey_action_table) {
    const std::string& shortcut = config.*info.config;
    // An empty string skips classification and has no kind, so it enters neither map.
    const Classified kind = shortcut.empty() ? Classified{} : classify(shortcut);
    if (kind.fn) out.fn_bindings.emplace(info.name, shortcut);
    if (kind.modifier_only) out.modifier_only_bindings.emplace(info.name, shortcut);
    // An action that must have a global shortcut gets the fallback where its own is none.
    if (info.required) out.*info.required = kind.parsed ? *kind.parsed : fallback_shortcut();
    // A row sets either `required` or `optional`, so one of these two assignments runs per action.
    // With the default "ctrl+shift", dictation lands in the modifier-only map and its global
    // shortcut becomes the fallback.
    if (info.optional) out.*info.optional = kind.parsed;
  }
  return out;
}

HotkeyBindings load_hotkey_config() { return split_hotkey_config(load_hotkeys()); }

std::optional<platform::Shortcut> HotkeyBindings::parsed(std::string_view action) const {
  const HotkeyActionInfo* info = hotkey_action_named(action);
  if (!info) return std::nullopt;
  // For an action the hook serves, this is the fallback and not the user's shortcut;
  // current_string gives the real one.
  if (info->required) return this->*info->required;
  return this->*info->optional;
}

void HotkeyBindings::set_parsed(std::string_view action, std::optional<platform::Shortcut> value) {
  const HotkeyActionInfo* info = hotkey_action_named(action);
  // The two string maps are not touched. A caller that changes an action's kind must update them
  // as well, or current_string keeps returning the old entry.
  if (!info) return;
  if (info->required && value) {
    this->*info->required = std::move(*value);
  } else if (info->optional) {
    this->*info->optional = std::move(value);
  }
}

std::string HotkeyBindings::current_string(std::string_view action) const {
  return current_hotkey_string(modifier_only_bindings, fn_bindings, action, parsed(action));
}

std::string current_hotkey_string(const std::map<std::string, std::string>& modifier_only_bindings,
                                  const std::map<std::string, std::string>& fn_bindings,
                                  std::string_view action, const std::optional<platform::Shortcut>& parsed) {
  // The maps come before `parsed`, because a required action found in them may hold just the
  // fallback there: default dictation must read "ctrl+shift", not "ctrl+shift+enter".
  if (auto found = modifier_only_bindings.find(std::string(action)); found != modifier_only_bindings.end()) {
    return found->second;
  }
  if (auto found = fn_bindings.find(std::string(action)); found != fn_bindings.end()) return found->second;
  return parsed ? parsed->to_string() : std::string();
}

}  // namespace quillo::hotkeys

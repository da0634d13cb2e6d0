#include "hotkey_actions/commands.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <optional>

#include "app/app_state.hpp"
#include "hotkey_actions/bindings.hpp"
#include "hotkey_actions/fn_and_global.hpp"
#include "hotkeys/config.hpp"
#include "hotkeys/hook.hpp"
#include "log/log.hpp"
#include "platform/paths.hpp"
#include "platform/shell.hpp"
#include "text/text.hpp"

namespace quillo::hotkey_actions {
namespace {

using hotkeys::hotkey_action_table;
using Action = hotkeys::HotkeyActionInfo;

// This command's own class rule: every "+"-piece, trimmed and lower-cased, is a modifier name.
bool is_modifier_only_class(std::string_view shortcut) {
  static constexpr std::array<std::string_view, 8> names{"alt",   "win",   "ctrl",   "meta",
                                                         "shift", "super", "option", "control"};
  for (std::size_t start = 0;;) {
    const std::size_t plus = shortcut.find('+', start);
    const std::string piece = text::ascii_lower(text::trim(
        shortcut.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start)));
    if (std::find(names.begin(), names.end(), piece) == names.end()) return false;
    if (plus == std::string_view::npos) return true;
    start = plus + 1;
  }
}

std::string current_string(app::AppState& state, std::string_view action) {
  return state.hotkeys.current_string(action);
}

// The common ending of a change and a reset's last steps.
void persist_and_rebind(const Handle& app, app::AppState& state) {
  save_hotkeys(state);
  reregister_win_hotkey_bindings(app);
}

// The request's own faults: an unknown action, an Fn key, clearing an action that must have one.
std::expected<void, std::string> check_request(const std::string& which, const std::string& shortcut) {
  const Action* known = hotkeys::hotkey_action_named(which);
  if (!known) return std::unexpected(fmt::format("Unknown hotkey type: {}", which));
  if (!shortcut.empty() && text::ascii_lower(shortcut).starts_with("fn")) {
    return std::unexpected(std::string("Fn key is only supported on macOS"));
  }
  if (shortcut.empty() && !known->may_be_empty) {
    return std::unexpected(std::string("Voice dictation and Vaver Avor cannot be cleared"));
  }
  return {};
}

// A modifier-only chord that no other action's modifier-only binding holds. Compared as modifier
// sets: "shift+ctrl" and "ctrl + shift" are the chord of "ctrl+shift", and the hook would serve
// that chord to the first binding only.
std::expected<void, std::string> check_modifier_only_free(const hotkeys::HotkeyBindings& now,
                                                          const std::string& which,
                                                          const std::string& shortcut) {
  const auto& bindings = now.modifier_only_bindings;
  const auto modifiers = hotkeys::parse_hotkey(shortcut);
  for (const Action& other : hotkey_action_table) {
    const auto entry = bindings.find(std::string(other.name));
    if (other.name != which && entry != bindings.end() && hotkeys::parse_hotkey(entry->second) == modifiers) {
      return std::unexpected(fmt::format("Already used by {}", other.label));
    }
  }
  return {};
}

// A shortcut with a key: parsed, bindable by the keyboard hook, and no other action's global
// shortcut.
std::expected<platform::Shortcut, std::string> parse_free_shortcut(const hotkeys::HotkeyBindings& now,
                                                                   const std::string& which,
                                                                   const std::string& shortcut) {
  auto parsed = platform::parse_shortcut(shortcut);
  if (!parsed) return std::unexpected(fmt::format("Invalid shortcut: {}", parsed.error()));
  // A key the keyboard hook cannot bind would be stored and never fire.
  if (!hotkeys::virtual_key_code(parsed->code)) {
    return std::unexpected(fmt::format("Invalid shortcut: key {} cannot be used as a hotkey", parsed->code));
  }
  for (const Action& other : hotkey_action_table) {
    if (other.name == which || now.fn_bindings.contains(std::string(other.name))) continue;
    const auto member = now.parsed(other.name);
    if (member && *member == *parsed) return std::unexpected(fmt::format("Already used by {}", other.label));
  }
  return parsed;
}

// No other action's shortcut is a prefix of this one, nor this one of it.
std::expected<void, std::string> check_no_conflict(const hotkeys::HotkeyBindings& now,
                                                   const std::string& which, const std::string& shortcut) {
  for (const Action& other : hotkey_action_table) {
    if (other.name == which) continue;
    const std::string current = now.current_string(other.name);
    if (current.empty()) continue;
    if (hotkeys::hotkeys_conflict(shortcut, current)) {
      return std::unexpected(fmt::format(
          "Conflicts with {} on Windows. Modifier-only shortcuts cannot be prefixes of other hotkeys.",
          other.label));
    }
  }
  return {};
}

// The new binding in place of the action's old one, of whichever kind that was, put in place with
// the other actions' bindings as one value; false when a shortcut with a key is the one the action
// already has (nothing to store).
bool replace_binding(const Handle& app, app::AppState& state, const hotkeys::HotkeyBindings& now,
                     const std::string& which, const std::string& shortcut, bool modifier_only,
                     std::optional<platform::Shortcut> parsed) {
  const bool had_fn = now.fn_bindings.contains(which);
  const bool had_modifier_only = now.modifier_only_bindings.contains(which);
  if (!shortcut.empty() && !modifier_only && !had_fn && !had_modifier_only && now.parsed(which) == parsed) {
    return false;
  }
  hotkeys::HotkeyBindings next = now;
  next.fn_bindings.erase(which);
  if (shortcut.empty()) {
    next.modifier_only_bindings.erase(which);
    next.set_parsed(which, std::nullopt);
  } else if (!modifier_only) {
    next.modifier_only_bindings.erase(which);
    next.set_parsed(which, std::move(parsed));
  } else {
    next.modifier_only_bindings[which] = shortcut;
  }
  state.hotkeys.replace_bindings(std::move(next));
  // The Fn layer follows a change that took an action's Fn binding away.
  if (shortcut.empty() || had_fn) register_hotkey_handlers(app, state);
  if (modifier_only) {
    log::info(log::target::lib, "Modifier-only shortcut {} for {} — stored, takes effect on restart",
              shortcut, which);
  }
  return true;
}

}  // namespace

bool get_hotkey_status(app::AppState& state) { return state.hotkeys.ok(); }

json::OrderedJson get_hotkeys(app::AppState& state) {
  json::OrderedJson out = json::OrderedJson::array();
  for (const Action& action : hotkey_action_table) out.push_back(current_string(state, action.name));
  return out;
}

void start_fn_recording() {
  log::info(log::target::lib, "start_fn_recording: pausing win_hotkey hook");
  (void)hotkeys::engine().pause_hook();
  log::info(log::target::lib, "start_fn_recording: hook paused, keys should reach webview");
}

void stop_fn_recording(const Handle& app) {
  (void)hotkeys::engine().resume_hook();
  register_hotkey_handlers(app, app->state<app::AppState>());
}

std::expected<void, std::string> change_hotkey(const Handle& app, const std::string& which,
                                               const std::string& shortcut) {
  app::AppState& state = app->state<app::AppState>();
  const auto file_lock = state.hotkeys.lock_file();
  if (auto fault = check_request(which, shortcut); !fault) return fault;
  // Changes are made under the file lock, so this reading stays the current one until replaced.
  const auto now = state.hotkeys.bindings();
  const bool clearing = shortcut.empty();
  const bool modifier_only = !clearing && is_modifier_only_class(shortcut);
  std::optional<platform::Shortcut> parsed;
  if (!clearing) {
    if (modifier_only) {
      if (auto fault = check_modifier_only_free(*now, which, shortcut); !fault) return fault;
    } else {
      auto free = parse_free_shortcut(*now, which, shortcut);
      if (!free) return std::unexpected(std::move(free.error()));
      parsed = std::move(*free);
    }
    if (auto fault = check_no_conflict(*now, which, shortcut); !fault) return fault;
  }

  if (!replace_binding(app, state, *now, which, shortcut, modifier_only, std::move(parsed))) return {};
  state.hotkeys.set_ok(true);
  persist_and_rebind(app, state);
  log::info(log::target::lib, "Changed {} hotkey to {}", which, clearing ? "(cleared)" : shortcut);
  return {};
}

void reset_hotkeys(const Handle& app) {
  app::AppState& state = app->state<app::AppState>();
  const auto file_lock = state.hotkeys.lock_file();
  state.hotkeys.replace_bindings(hotkeys::split_hotkey_config(hotkeys::default_hotkeys()));
  register_hotkey_handlers(app, state);
  state.hotkeys.set_ok(true);
  persist_and_rebind(app, state);
  log::info(log::target::lib, "Hotkeys reset to defaults");
}

void save_hotkeys(app::AppState& state) {
  json::OrderedJson file = json::OrderedJson::object();
  // The file lists the actions by name.
  std::array<std::string_view, hotkey_action_table.size()> names;
  std::transform(hotkey_action_table.begin(), hotkey_action_table.end(), names.begin(),
                 [](const Action& action) { return action.name; });
  std::sort(names.begin(), names.end());
  const auto now = state.hotkeys.bindings();
  for (std::string_view action : names) file[std::string(action)] = now->current_string(action);
  std::expected<void, std::string> saved;
  if (auto path = hotkeys::hotkeys_path(); !path) {
    saved = std::unexpected(path.error());
  } else if (auto written = platform::write_file_atomic(*path, json::dump_compact(file)); !written) {
    saved = std::unexpected(fmt::format("Failed to save hotkeys: {}", written.error()));
  }
  if (!saved)
    log::warn(log::target::lib, "Hotkey changed in memory but failed to persist: {}", saved.error());
}

}  // namespace quillo::hotkey_actions

/*
 * Parses shortcut text into modifier bits and one key code, delivers the answer of a command call
 * at most once, collects the shell's configuration and sends JSON events. parse_shortcut splits
 * its text at plus signs and offers each part first to modifier_of, then to key_code_of; to_string
 * writes a parsed shortcut in a form that parses again. Copies of an InvokeResponder share one
 * State, so an answer through one copy settles them all. The ShellBuilder methods gather services
 * in call order, with their settings, in config_.
 */
#include "platform/shell.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/core.h>

#include "json/json.hpp"
#include "log/log.hpp"
#include "platform/shell_commands.hpp"
#include "platform/shell_events.hpp"
#include "text/text.hpp"

namespace quillo::platform {
namespace {

// Expects lower-case text, since the comparisons are exact. An empty or unknown word answers
// nullopt, which parse_shortcut takes to mean that the part has to be a key.
std::optional<Modifier> modifier_of(std::string_view lower) {
  if (lower == "shift") return Modifier::shift;
  // The combined spellings mean control here, while plain "cmd" and "command" mean super, so
  // "cmdorctrl+k" and "cmd+k" are two different shortcuts.
  if (lower == "ctrl" || lower == "control" || lower == "commandorcontrol" || lower == "commandorctrl" ||
      lower == "cmdorctrl" || lower == "cmdorcontrol") {
    return Modifier::control;
  }
  if (lower == "alt" || lower == "option") return Modifier::alt;
  if (lower == "super" || lower == "meta" || lower == "cmd" || lower == "command" || lower == "win") {
    return Modifier::super;
  }
  return std::nullopt;
}

// Both views must point at text that outlives the table, as the string literals below do. Several
// names may share one code.
struct KeyName {
  std::string_view name;  // lower case
  std::string_view code;
};

// Named keys besides letters, digits, F-keys and numpad digits; code names are accepted in lower case too.
constexpr std::array<KeyName, 62> named_keys{{
    {"backquote", "Backquote"},
    {"`", "Backquote"},
    {"backslash", "Backslash"},
    {"\\", "Backslash"},
    {"bracketleft", "BracketLeft"},
    {"[", "BracketLeft"},
    {"bracketright", "BracketRight"},
    {"]", "BracketRight"},
    {"comma", "Comma"},
    {",", "Comma"},
    {"equal", "Equal"},
    {"=", "Equal"},
    {"minus", "Minus"},
    {"-", "Minus"},
    {"period", "Period"},
    {".", "Period"},
    {"quote", "Quote"},
    {"'", "Quote"},
    {"semicolon", "Semicolon"},
    {";", "Semicolon"},
    {"slash", "Slash"},
    {"/", "Slash"},
    {"backspace", "Backspace"},
    {"capslock", "CapsLock"},
    {"enter", "Enter"},
    {"return", "Enter"},
    {"space", "Space"},
    {"tab", "Tab"},
    {"delete", "Delete"},
    {"end", "End"},
    {"home", "Home"},
    {"insert", "Insert"},
    {"pagedown", "PageDown"},
    {"pageup", "PageUp"},
    {"printscreen", "PrintScreen"},
    {"scrolllock", "ScrollLock"},
    {"arrowdown", "ArrowDown"},
    {"down", "ArrowDown"},
    {"arrowleft", "ArrowLeft"},
    {"left", "ArrowLeft"},
    {"arrowright", "ArrowRight"},
    {"right", "ArrowRight"},
    {"arrowup", "ArrowUp"},
    {"up", "ArrowUp"},
    {"numlock", "NumLock"},
    {"numpadadd", "NumpadAdd"},
    {"numadd", "NumpadAdd"},
    {"numpaddecimal", "NumpadDecimal"},
    {"numdecimal", "NumpadDecimal"},
    {"numpaddivide", "NumpadDivide"},
    {"numdivide", "NumpadDivide"},
    {"numpadenter", "NumpadEnter"},
    {"numenter", "NumpadEnter"},
    {"numpadequal", "NumpadEqual"},
    {"numpadmultiply", "NumpadMultiply"},
    {"nummultiply", "NumpadMultiply"},
    {"numpadsubtract", "NumpadSubtract"},
    {"numsubtract", "NumpadSubtract"},
    {"escape", "Escape"},
    {"esc", "Escape"},
    {"pause", "Pause"},
    {"contextmenu", "ContextMenu"},
}};

// Expects lower-case text. Single characters are tested first, so "f" is KeyF and does not reach
// the function-key test; names that fit no pattern are looked up in named_keys.
std::optional<std::string> key_code_of(std::string_view lower) {
  if (lower.size() == 1 && lower[0] >= 'a' && lower[0] <= 'z') {
    return fmt::format("Key{}", static_cast<char>(lower[0] - 'a' + 'A'));
  }
  if (lower.size() == 1 && lower[0] >= '0' && lower[0] <= '9') return fmt::format("Digit{}", lower[0]);
  // Code names are read as well as plain letters, so the output of Shortcut::to_string parses
  // again: "KeyA" arrives here as "keya" and gives "KeyA".
  if (lower.size() == 4 && lower.starts_with("key") && lower[3] >= 'a' && lower[3] <= 'z') {
    return fmt::format("Key{}", static_cast<char>(lower[3] - 'a' + 'A'));
  }
  if (lower.size() == 6 && lower.starts_with("digit") && lower[5] >= '0' && lower[5] <= '9') {
    return fmt::format("Digit{}", lower[5]);
  }
  // Reads the one or two digits that must fill the rest of the text after the prefix: "f12" gives
  // 1, then 1 * 10 + 2 = 12. The length limit keeps n at 99 or below, so it cannot overflow.
  const auto number_after = [&](std::string_view prefix) -> std::optional<int> {
    if (!lower.starts_with(prefix) || lower.size() == prefix.size() || lower.size() > prefix.size() + 2) {
      return std::nullopt;
    }
    int n = 0;
    for (char c : lower.substr(prefix.size())) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    // A two-digit number may not start with zero: "f05" is no key, while the single zero of
    // "numpad0" passes.
    if (lower.size() == prefix.size() + 2 && lower[prefix.size()] == '0') return std::nullopt;
    return n;
  };
  if (auto n = number_after("f"); n && *n >= 1 && *n <= 24) return fmt::format("F{}", *n);
  // "numpad7" and the shorter "num7" both give Numpad7. "numpad12" reads as 12, fails the limit
  // and ends as an unknown key.
  if (auto n = number_after("numpad"); n && *n <= 9) return fmt::format("Numpad{}", *n);
  if (auto n = number_after("num"); n && *n <= 9) return fmt::format("Numpad{}", *n);
  for (const KeyName& k : named_keys) {
    if (k.name == lower) return std::string(k.code);
  }
  for (const KeyName& k : named_keys) {
    if (text::ascii_lower(k.code) == lower) return std::string(k.code);
  }
  return std::nullopt;
}

}  // namespace

// The order of the modifiers is fixed, so equal shortcuts give equal text however they were typed:
// "alt+shift+a" becomes "shift+alt+KeyA".
std::string Shortcut::to_string() const {
  std::string out;
  if (has(Modifier::shift)) out += "shift+";
  if (has(Modifier::control)) out += "control+";
  if (has(Modifier::alt)) out += "alt+";
  if (has(Modifier::super)) out += "super+";
  out += code;
  return out;
}

// The parts may come in any order, but exactly one must be a key and none may be empty. "Ctrl +
// Shift + a" gives the control and shift bits and the code KeyA.
std::expected<Shortcut, std::string> parse_shortcut(std::string_view text) {
  Shortcut shortcut;
  std::optional<std::string> key;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = text.find('+', start);
    // A plus is always a separator, so it cannot name a key. After a trailing plus, start equals
    // text.size(), which substr accepts, and the part comes out empty.
    const std::string_view token =
        text::trim(text.substr(start, plus == std::string_view::npos ? text.size() - start : plus - start));
    const std::string lower = text::ascii_lower(token);
    if (const auto modifier = modifier_of(lower)) {
      // The bits are merged with or, so a modifier given twice counts once.
      shortcut.modifiers |= static_cast<std::uint8_t>(*modifier);
    } else {
      // modifier_of has already turned down the empty text, so "ctrl+", "+a" and an empty shortcut
      // all fail here.
      if (token.empty()) return std::unexpected(fmt::format("Shortcut \"{}\" has an empty part", text));
      if (key) return std::unexpected(fmt::format("Shortcut \"{}\" has more than one key", text));
      auto code = key_code_of(lower);
      if (!code) return std::unexpected(fmt::format("Unknown key \"{}\" in shortcut \"{}\"", token, text));
      key = std::move(*code);
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Reached with modifiers alone, such as "ctrl+shift".
  if (!key) return std::unexpected(fmt::format("Shortcut \"{}\" has no key", text));
  shortcut.code = std::move(*key);
  return shortcut;
}

// Lists the codes a parsed shortcut can carry, each once. The letter, digit, F-key and numpad
// ranges repeat those of key_code_of, so a change to one needs the same change in the other.
std::vector<std::string> shortcut_code_names() {
  std::vector<std::string> names;
  for (char c = 'A'; c <= 'Z'; ++c) names.push_back(fmt::format("Key{}", c));
  for (char c = '0'; c <= '9'; ++c) names.push_back(fmt::format("Digit{}", c));
  for (int n = 1; n <= 24; ++n) names.push_back(fmt::format("F{}", n));
  for (int n = 0; n <= 9; ++n) names.push_back(fmt::format("Numpad{}", n));
  for (const KeyName& k : named_keys) {
    // Aliases share a code, as "esc" and "escape" do, so a code is added only at its first
    // appearance.
    if (std::find(names.begin(), names.end(), k.code) == names.end()) names.emplace_back(k.code);
  }
  return names;
}

// ---- responder ----------------------------------------------------------------------------------

struct InvokeResponder::State {
  // Guards both fields below, since copies of one responder can be used from different threads.
  std::mutex mutex;
  std::function<void(InvokeResult)> deliver;
  bool responded = false;
};

InvokeResponder::InvokeResponder(std::function<void(InvokeResult)> deliver)
    : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
}

void InvokeResponder::respond(InvokeResult result) {
  // A default-constructed responder has no state and drops the answer.
  if (!state_) return;
  std::function<void(InvokeResult)> deliver;
  {
    std::lock_guard lock(state_->mutex);
    // The test and the mark happen under one lock, so of two threads answering at once only one
    // gets past this point.
    if (state_->responded) return;
    state_->responded = true;
    // Moved out so that the call below runs without the lock. A deliver function that asked
    // responded() would otherwise lock the same mutex again and hang.
    deliver = std::move(state_->deliver);
  }
  if (deliver) deliver(std::move(result));
}

// Turns true when an answer is accepted, which can be before deliver has finished with it.
bool InvokeResponder::responded() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->responded;
}

std::string command_not_found_error(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

std::string window_not_found_error(std::string_view label) {
  return fmt::format("Window {} not found", label);
}

// For the key "count", the command "resize" and the reason "not a number" this gives: invalid args
// `count` for command `resize`: not a number.
std::string invalid_argument_error(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// ---- dialogs ---------------------------------------------------------------------------------

std::string_view file_dialog_kind_name(FileDialogKind kind) {
  return kind == FileDialogKind::open ? "open" : "save";
}

// ---- builder ------------------------------------------------------------------------------------

std::string_view service_name(Service service) {
  switch (service) {
    case Service::crash_reports:
      return "crash_reports";
    case Service::single_instance:
      return "single_instance";
    case Service::updater:
      return "updater";
    case Service::deep_link:
      return "deep_link";
    case Service::opener:
      return "opener";
    case Service::dialog:
      return "dialog";
    case Service::os_info:
      return "os_info";
    case Service::autostart:
      return "autostart";
    case Service::log:
      return "log";
  }
  // Reached only by a value outside the enumerators listed above. With no default case, a compiler
  // can warn when a new service lacks its name.
  return "unknown";
}

// As with the other service methods, a second call lists the service twice, while the setting
// keeps the last value.
ShellBuilder& ShellBuilder::crash_reports(std::shared_ptr<CrashReportSink> sink) {
  config_.services.push_back(Service::crash_reports);
  config_.crash_reports = std::move(sink);
  return *this;
}
// Its place before logger() matters: ShellCore adds services in list order, and a second start
// ends the process in the single-instance step, before a later log step opens the file.
ShellBuilder& ShellBuilder::single_instance(SecondInstanceHandler handler) {
  config_.services.push_back(Service::single_instance);
  config_.on_second_instance = std::move(handler);
  return *this;
}
ShellBuilder& ShellBuilder::updater() {
  config_.services.push_back(Service::updater);
  return *this;
}
ShellBuilder& ShellBuilder::deep_link() {
  config_.services.push_back(Service::deep_link);
  return *this;
}
ShellBuilder& ShellBuilder::opener() {
  config_.services.push_back(Service::opener);
  return *this;
}
ShellBuilder& ShellBuilder::dialog() {
  config_.services.push_back(Service::dialog);
  return *this;
}
ShellBuilder& ShellBuilder::os_info() {
  config_.services.push_back(Service::os_info);
  return *this;
}
ShellBuilder& ShellBuilder::autostart(std::vector<std::string> launch_args) {
  config_.services.push_back(Service::autostart);
  config_.autostart_args = std::move(launch_args);
  return *this;
}
ShellBuilder& ShellBuilder::logger(LogLevel level) {
  config_.services.push_back(Service::log);
  config_.log_level = level;
  return *this;
}
// This handler and the settings below add no entry to services, so their place in the chain makes
// no difference.
ShellBuilder& ShellBuilder::invoke_handler(InvokeHandler handler) {
  config_.invoke_handler = std::move(handler);
  return *this;
}
ShellBuilder& ShellBuilder::on_window_event(WindowEventHandler handler) {
  config_.window_event_handler = std::move(handler);
  return *this;
}
ShellBuilder& ShellBuilder::setup(SetupHandler handler) {
  config_.setup = std::move(handler);
  return *this;
}
// When this is not called, or is given null, ShellCore creates a run time of its own.
ShellBuilder& ShellBuilder::runtime(std::shared_ptr<runtime::Runtime> rt) {
  config_.runtime = std::move(rt);
  return *this;
}

// ---- shell --------------------------------------------------------------------------------------

std::expected<void, std::string> Shell::emit_json(std::string_view event, const json::OrderedJson& payload) {
  auto sent = emit(event, json::dump_compact(payload));
  // The failure is logged here as well as returned, so a caller such as emit_text can drop the
  // result without losing the trace.
  if (!sent) log::debug(log::target::lib, "Event {} not sent: {}", event, sent.error());
  return sent;
}

// The text becomes a JSON string value, so quotes and line breaks in it are escaped. The app
// handle must not be null.
void emit_text(const AppHandle& app, std::string_view event, std::string_view text) {
  (void)app->emit_json(event, json::OrderedJson(std::string(text)));
}

// Ends by abort, so no destructors or exit handlers run. The name comes from typeid and may be in
// mangled form.
void Shell::missing_state(const char* type_name) {
  std::fprintf(stderr, "state not managed for the type %s\n", type_name);
  std::abort();
}

}  // namespace quillo::platform

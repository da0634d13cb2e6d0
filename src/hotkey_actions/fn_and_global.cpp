/*
 * Turns Fn-key events and global-shortcut events into calls of dispatch_hotkey, and opens the
 * microphone early when the Fn layer asks for it. register_hotkey_handlers gives the layer one
 * pair of callbacks per parsed binding; a press then runs through on_fn_press and the dispatcher
 * to fire_fn_action, which spawns run_fn_action. A global shortcut is matched against the current
 * bindings and enters the same dispatcher under its own route. start_prewarm and run_fn_action
 * meet in state.captures: the first stores an open capture there, the second cancels it for
 * actions other than dictation.
 */
#include "hotkey_actions/fn_and_global.hpp"

#include <array>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "app/audio_commands.hpp"
#include "audio/audio.hpp"
#include "dictation/dictation.hpp"
#include "hotkey_actions/bindings.hpp"
#include "hotkey_actions/dispatch.hpp"
#include "log/log.hpp"
#include "platform/shell.hpp"
#include "text/text.hpp"

namespace quillo::hotkey_actions {
namespace {

// Counted in audio chunks, for each of the two channels separately.
constexpr std::size_t prewarm_chunk_capacity = 256;

struct MacKey {
  std::string_view name;
  std::uint16_t code;
};

// macOS virtual key codes of the keys an Fn shortcut may name.
constexpr MacKey mac_keys[] = {
    {"a", 0},       {"s", 1},      {"d", 2},        {"f", 3},       {"h", 4},          {"g", 5},
    {"z", 6},       {"x", 7},      {"c", 8},        {"v", 9},       {"b", 11},         {"q", 12},
    {"w", 13},      {"e", 14},     {"r", 15},       {"y", 16},      {"t", 17},         {"1", 18},
    {"2", 19},      {"3", 20},     {"4", 21},       {"6", 22},      {"5", 23},         {"=", 24},
    {"9", 25},      {"7", 26},     {"-", 27},       {"8", 28},      {"0", 29},         {"]", 30},
    {"o", 31},      {"u", 32},     {"[", 33},       {"i", 34},      {"p", 35},         {"l", 37},
    {"j", 38},      {"'", 39},     {"k", 40},       {";", 41},      {"\\", 42},        {",", 43},
    {"/", 44},      {"n", 45},     {"m", 46},       {".", 47},      {"`", 50},         {"return", 36},
    {"enter", 36},  {"tab", 48},   {"space", 49},   {"delete", 51}, {"backspace", 51}, {"esc", 53},
    {"escape", 53}, {"f1", 122},   {"f2", 120},     {"f3", 99},     {"f4", 118},       {"f5", 96},
    {"f6", 97},     {"f7", 98},    {"f8", 100},     {"f9", 101},    {"f10", 109},      {"f11", 103},
    {"f12", 111},   {"home", 115}, {"pageup", 116}, {"end", 119},   {"pagedown", 121}, {"left", 123},
    {"right", 124}, {"down", 125}, {"up", 126},
};

}  // namespace

// Splits at each plus sign, trims and lower-cases the parts, and needs "fn" first. "Fn + Ctrl + A"
// gives a key binding with code 0 and ctrl set; "fn+ctrl" gives a modifier chord; "fn" alone gives
// the plain binding. An empty string yields one empty part and so no binding.
std::optional<platform::FnBinding> parse_fn_shortcut(std::string_view shortcut) {
  std::vector<std::string_view> tokens;
  for (std::size_t start = 0;;) {
    const std::size_t plus = shortcut.find('+', start);
    tokens.push_back(text::trim(
        shortcut.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (text::ascii_lower(tokens.front()) != "fn") return std::nullopt;
  platform::FnBinding binding;
  // Optional because 0 is a real code, that of "a", and cannot stand for no key.
  std::optional<std::uint16_t> key;
  bool unparsable_key = false;
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    const std::string token = text::ascii_lower(tokens[i]);
    if (token == "ctrl" || token == "control") {
      binding.ctrl = true;
    } else if (token == "shift") {
      binding.shift = true;
    } else if (token == "alt" || token == "option") {
      binding.alt = true;
    } else if (token == "meta" || token == "cmd" || token == "command" || token == "super") {
      binding.cmd = true;
    } else {
      // The key; the last one wins.
      key.reset();
      // Assumed bad until the table has the name. As each key part starts afresh, "fn+bogus+a"
      // parses as "a" but "fn+a+bogus" fails, and "fn+" fails on its empty part.
      unparsable_key = true;
      for (const MacKey& k : mac_keys) {
        if (k.name == token) {
          key = k.code;
          unparsable_key = false;
        }
      }
    }
  }
  if (unparsable_key) return std::nullopt;
  if (key) {
    binding.kind = platform::FnBinding::Kind::fn_with_key;
    binding.key_code = *key;
    return binding;
  }
  // Used when modifiers come without a key: stores the left and right key codes of one modifier
  // and its mask, so that either side can be matched.
  const auto chord = [&binding](std::uint16_t left, std::uint16_t right, std::uint32_t mask) {
    binding.kind = platform::FnBinding::Kind::fn_with_modifiers;
    binding.left_modifier = left;
    binding.right_modifier = right;
    binding.modifier_mask = mask;
    return binding;
  };
  // The first match in this order names the chord. "fn+ctrl+shift" takes the ctrl codes, while
  // binding.shift stays true as well.
  if (binding.ctrl) return chord(59, 62, 0x40000);
  if (binding.shift) return chord(56, 60, 0x20000);
  if (binding.alt) return chord(58, 61, 0x80000);
  if (binding.cmd) return chord(55, 54, 0x100000);
  // Neither key nor modifier was named, so kind keeps the default of FnBinding.
  return binding;
}

void register_hotkey_handlers(const Handle& app, app::AppState& state) {
  // This snapshot must outlive the loops below, since fn is a reference into it.
  const auto now = state.hotkeys.bindings();
  const auto& fn = now->fn_bindings;
  if (fn.empty()) return;
  std::vector<platform::FnBinding> bindings;
  for (const auto& [action, shortcut] : fn) {
    auto binding = parse_fn_shortcut(shortcut);
    // One bad entry is skipped with a warning and the others are still registered.
    if (!binding) {
      log::warn(log::target::lib, "Failed to parse Fn shortcut for {}: {}", action, shortcut);
      continue;
    }
    binding->action = action;
    // The callbacks hold the shell weakly, so the layer does not keep it alive; once the shell is
    // gone, lock() gives null and the event does nothing. The action name is captured by copy
    // because the snapshot may be gone by then.
    std::weak_ptr<platform::Shell> weak = app;
    binding->on_fn_press = [weak, action] {
      if (auto app = weak.lock()) on_fn_press(app, action);
    };
    binding->on_fn_release = [weak, action] {
      if (auto app = weak.lock()) on_fn_release(app, action);
    };
    bindings.push_back(std::move(*binding));
  }
  const auto services = hotkey_services();
  const auto layer = services->fn_keys ? services->fn_keys : platform::system_fn_keys();
  std::weak_ptr<platform::Shell> weak = app;
  layer->set_bindings(std::move(bindings), [weak] {
    if (auto app = weak.lock()) start_prewarm(app);
  });
  std::string names;
  for (const auto& [action, shortcut] : fn) {
    names += (names.empty() ? "" : ", ") + log::quoted(action);
  }
  log::info(log::target::lib, "Fn bindings activated: [{}]", names);
}

void on_fn_press(const Handle& app, const std::string& action) {
  if (const auto known = hotkey_action_named(action)) {
    dispatch_hotkey(app, fn_route, *known, true);
  } else {
    fire_fn_action(app, action, std::nullopt);  // an action the task does nothing for
  }
}

// An unknown name is dropped silently here, as there is no recording to stop for it.
void on_fn_release(const Handle& app, const std::string& action) {
  if (const auto known = hotkey_action_named(action)) dispatch_hotkey(app, fn_route, *known, false);
}

void fire_fn_action(const Handle& app, std::string_view action, std::optional<std::uint64_t> token) {
  log::info(log::target::lib, "Fn press fired: action={}", action);
  // The name is copied into a string because the task can outlive the characters the view points
  // to.
  app->runtime().spawn(run_fn_action(app, std::string(action), token));
}

// Takes its arguments by value, since a coroutine keeps references as they are and the caller's
// objects may be gone when it resumes.
runtime::Task<void> run_fn_action(Handle app, std::string action, std::optional<std::uint64_t> token) {
  const auto services = hotkey_services();
  app::AppState& state = app->state<app::AppState>();
  const std::optional<HotkeyAction> known = hotkey_action_named(action);
  if (!known) co_return;
  // A microphone opened ahead serves dictation only, so the other actions give it up before they
  // start. An unknown name has already returned and leaves it open.
  if (*known != HotkeyAction::dictation) state.captures.cancel_prewarm(app->runtime());
  if (*known == HotkeyAction::dictation) {
    // The token is the one reserved at the press; false marks the start as not hands-free, so the
    // release ends it.
    const StartResult started = co_await services->start_dictation(app, token, false);
    report_failed_start(app, started, "Fn dictation start failed: {}", StartedMode::dictation);
  } else if (*known == HotkeyAction::command) {
    dictation::mark_aborted(state);
    // An Fn press leaves the command pressed flag alone, so the start cannot read the key from it.
    const StartResult started = co_await services->start_command_mode(app, {});
    report_failed_start(app, started, "Fn command start failed: {}", StartedMode::command);
  } else if (*known == HotkeyAction::handsfree) {
    services->toggle_dictation(app);
  } else if (std::optional<std::string> text = last_result_to_paste(app)) {
    co_await paste_on_blocking_pool(app, std::move(*text));
  }
}

void start_prewarm(const Handle& app) {
  app::AppState& state = app->state<app::AppState>();
  if (!state.dictation.dictation_state().is_idle()) return;
  // A generation marks this attempt as the one in progress. From here each path must finish with
  // store_prewarm or end_prewarm, or the attempt would stay open.
  const std::optional<std::uint64_t> generation = state.captures.begin_prewarm();
  if (!generation) return;
  const audio::EffectiveMic mic = audio::select_input_device(state.settings.input_device());
  // An empty name means no particular device is asked for, and the log line shows the same empty
  // option.
  const std::optional<std::string> device =
      mic.name.empty() ? std::nullopt : std::optional<std::string>(mic.name);
  auto [main_tx, main_rx] = runtime::channel<audio::AudioChunk>(prewarm_chunk_capacity);
  auto [second_tx, second_rx] = runtime::channel<audio::AudioChunk>(prewarm_chunk_capacity);
  audio::AudioCapture capture(state.captures.input_level());
  auto started = capture.start(device, std::move(main_tx), std::move(second_tx));
  if (!started) {
    log::warn(log::target::lib, "Pre-warm audio failed: {}", started.error());
  } else if (state.captures.prewarm_current(*generation)) {
    log::info(log::target::lib, "Pre-warm audio started ({}Hz, device={})", *started,
              log::optional_text(device));
    // The second receiver goes in before the main one. Both have the same type, so the compiler
    // would not notice a swap.
    state.captures.store_prewarm(
        audio::PrewarmedAudio{runtime::Clock::now(), *started, device, std::move(second_rx),
                              std::move(main_rx), std::move(capture)},
        app->runtime());
    // Skips end_prewarm, because the stored capture is now the open pre-warm.
    return;
  } else {
    log::info(log::target::lib, "Discarding canceled pre-warm audio");
    capture.stop();
  }
  state.captures.end_prewarm();
}

void on_global_shortcut(const Handle& app, const platform::Shortcut& shortcut,
                        platform::ShortcutState event) {
  app::AppState& state = app->state<app::AppState>();
  const bool pressed = event == platform::ShortcutState::pressed;
  // One reading of the bindings: a change made meanwhile is seen whole or not at all.
  const auto now = state.hotkeys.bindings();
  std::optional<HotkeyAction> action;
  // The first match in table order wins if two actions share a shortcut.
  for (const hotkeys::HotkeyActionInfo& info : hotkeys::hotkey_action_table) {
    if (now->parsed(info.name) == shortcut) {
      action = info.action;
      break;
    }
  }
  if (action) {
    dispatch_hotkey(app, global_shortcut_route, *action, pressed);
    return;
  }
  // A release of no known shortcut ends whatever a pressed flag says is held.
  if (pressed) return;
  // This can happen when a shortcut is changed while held: its release no longer matches a
  // binding, yet the flag set by its press still shows which recording to stop.
  const auto services = hotkey_services();
  if (state.hotkeys.take_pressed(hotkeys::HeldAction::dictation)) services->stop_recording(app);
  if (state.hotkeys.take_pressed(hotkeys::HeldAction::command)) services->stop_command_recording(app);
}

}  // namespace quillo::hotkey_actions

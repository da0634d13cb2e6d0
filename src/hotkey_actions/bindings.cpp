#include "hotkey_actions/bindings.hpp"

#include <array>
#include <exception>
#include <system_error>
#include <thread>

#include "app/app_state.hpp"
#include "command_mode/command_mode.hpp"
#include "log/log.hpp"
#include "platform/key_grabs.hpp"
#include "platform/shell.hpp"

namespace quillo::hotkey_actions {
namespace {

constexpr std::string_view stale_press = "stale Windows hotkey press";

std::string current_string(const std::map<std::string, std::string>& modifier_only,
                           const std::map<std::string, std::string>& fn, std::string_view action,
                           const std::optional<platform::Shortcut>& parsed) {
  return hotkeys::current_hotkey_string(modifier_only, fn, action, parsed);
}

// The handlers hold the application weakly: a binding outlives no shell.
hotkeys::HookCallback handler(const Handle& app, void (*action)(const Handle&)) {
  return [weak = std::weak_ptr<platform::Shell>(app), action] {
    if (auto app = weak.lock()) action(app);
  };
}

// The chord a shortcut with a main key binds, which the hook must take from the applications.
std::optional<platform::KeyChord> key_chord(std::string_view shortcut) {
  const std::optional<hotkeys::ParsedShortcut> parsed = hotkeys::parse_hotkey(shortcut);
  if (!parsed || parsed->key.empty()) return std::nullopt;
  const std::optional<std::uint16_t> code = hotkeys::virtual_key_code(parsed->key);
  if (!code) return std::nullopt;
  return platform::KeyChord{*code, parsed->ctrl, parsed->shift, parsed->alt, parsed->super};
}

void emit_text(const Handle& app, std::string_view event, std::string_view text) {
  (void)app->emit_json(event, json::OrderedJson(std::string(text)));
}

}  // namespace

void reregister_win_hotkey_bindings(const Handle& app) {
  app::AppState& state = app->state<app::AppState>();
  hotkeys::HookEngine& engine = hotkeys::engine();
  engine.clear_win_hotkey_bindings();
  const auto fn = state.fn_bindings.get();
  const auto modifier_only = state.modifier_only_bindings.get();
  const std::string dictation = current_string(modifier_only, fn, "dictation", state.dictation_hotkey.get());
  const std::string command = current_string(modifier_only, fn, "command", state.command_hotkey.get());
  const std::string handsfree = current_string(modifier_only, fn, "handsfree", state.handsfree_hotkey.get());
  const std::string paste = current_string(modifier_only, fn, "paste", state.paste_hotkey.get());
  std::vector<platform::KeyChord> chords;
  const auto grab = [&chords](const std::string& shortcut) {
    if (auto chord = key_chord(shortcut)) chords.push_back(*chord);
  };
  if (!fn.contains("dictation")) {
    grab(dictation);
    engine.register_win_hotkey_binding(dictation, handler(app, on_dictation_hotkey_press),
                                       handler(app, on_dictation_hotkey_release));
  }
  if (!fn.contains("command")) {
    grab(command);
    engine.register_win_hotkey_binding(command, handler(app, on_command_hotkey_press),
                                       handler(app, on_command_hotkey_release));
  }
  if (!fn.contains("handsfree") && !handsfree.empty()) {
    grab(handsfree);
    engine.register_win_hotkey_binding(handsfree, handler(app, on_handsfree_hotkey_press), nullptr);
  }
  if (!fn.contains("paste") && !paste.empty()) {
    grab(paste);
    engine.register_win_hotkey_binding(paste, handler(app, on_paste_hotkey_press), nullptr);
  }
  platform::set_grabbed_chords(std::move(chords));
  log::info(log::target::lib, "win_hotkey bindings re-registered (dict={}, cmd={}, hf={}, paste={})",
            dictation, command, handsfree, paste);
}

bool require_sign_in(const Handle& app) {
  if (app->state<app::AppState>().jwt.get()) return true;
  if (auto hide = hotkey_services()->hide_quillo_bar) hide(app);
  if (auto main = app->window("main")) {
    (void)main->show();
    (void)main->set_focus();
  }
  emit_text(app, "navigate", "login");
  return false;
}

void on_dictation_hotkey_press(const Handle& app) {
  app::AppState& state = app->state<app::AppState>();
  std::atomic<bool>& pressed = *state.dictation_hotkey_pressed;
  if (!require_sign_in(app)) {
    pressed.store(false);
    return;
  }
  const bool was_pressed = pressed.load();
  const bool idle = state.dictation_state.get().is_idle();
  const bool has_stop = state.recording_stop.with([](const auto& stop) { return stop.has_value(); });
  const bool has_capture =
      state.dictation_capture.with([](const auto& capture) { return capture.has_value(); });
  const auto services = hotkey_services();
  if (has_stop || !idle || has_capture) {
    services->force_dictation_reset(app, stale_press);
    pressed.store(false);
  } else if (was_pressed) {
    log::warn(log::target::lib, "Windows dictation hotkey flag was stuck while idle, resetting");
    pressed.store(false);
  }
  if (pressed.exchange(true)) {
    if (state.dictation_state.get().is_idle()) {
      log::warn(log::target::lib, "Windows dictation hotkey flag was still stuck after reset");
      pressed.store(false);
    }
    return;
  }
  const std::uint64_t token = services->reserve_push_to_talk_start(state);
  app->runtime().spawn(run_dictation_start(app, token));
}

void on_dictation_hotkey_release(const Handle& app) {
  app->state<app::AppState>().dictation_hotkey_pressed->store(false);
  hotkey_services()->stop_recording(app);
}

runtime::Task<void> run_dictation_start(Handle app, std::uint64_t token) {
  const auto services = hotkey_services();
  auto started = co_await services->start_dictation(app, token, false);
  if (!started) {
    log::error(log::target::lib, "Dictation start failed: {}", started.error());
    emit_text(app, "dictation-error", started.error());
  }
}

void on_command_hotkey_press(const Handle& app) {
  app::AppState& state = app->state<app::AppState>();
  std::atomic<bool>& pressed = *state.command_hotkey_pressed;
  if (!require_sign_in(app)) {
    pressed.store(false);
    return;
  }
  const bool was_pressed = pressed.load();
  const bool idle = state.command_state.get() == command_mode::CommandState::idle;
  const bool has_stop = state.command_stop.with([](const auto& stop) { return stop.has_value(); });
  const bool has_capture =
      state.command_capture.with([](const auto& capture) { return capture.has_value(); });
  if (has_stop || !idle || has_capture) {
    force_magic_edit_reset(app, stale_press);
    pressed.store(false);
  } else if (was_pressed) {
    log::warn(log::target::lib, "Windows command hotkey flag was stuck while idle, resetting");
    pressed.store(false);
  }
  if (pressed.exchange(true)) {
    if (state.command_state.get() == command_mode::CommandState::idle) {
      log::warn(log::target::lib, "Windows command hotkey flag was still stuck after reset");
      pressed.store(false);
    }
    return;
  }
  app->runtime().spawn(run_command_start(app));
}

void force_magic_edit_reset(const Handle& app, std::string_view reason) {
  app::AppState& state = app->state<app::AppState>();
  state.command_hotkey_pressed->store(false);
  command_mode::force_reset_command(app, reason);
}

void on_command_hotkey_release(const Handle& app) {
  app->state<app::AppState>().command_hotkey_pressed->store(false);
  hotkey_services()->stop_command_recording(app);
}

runtime::Task<void> run_command_start(Handle app) {
  const auto services = hotkey_services();
  // The press set command_hotkey_pressed: a release before the start's stop signal exists
  // still ends this start.
  auto started = co_await services->start_command_mode(app, {.from_hotkey = true});
  if (!started) {
    log::error(log::target::lib, "Command mode failed: {}", started.error());
    emit_text(app, "command-error", started.error());
  }
}

void on_handsfree_hotkey_press(const Handle& app) {
  if (require_sign_in(app)) hotkey_services()->toggle_dictation(app);
}

void on_paste_hotkey_press(const Handle& app) {
  if (!require_sign_in(app)) return;
  std::string text = app->state<app::AppState>().last_result.get();
  if (text.empty()) {
    emit_text(app, "dictation-error", nothing_to_paste);
    return;
  }
  // The paste sends keys of its own, which the hook thread could not see while it is inside the
  // hook procedure: it runs on a thread of its own.
  try {
    std::thread([app, text = std::move(text)] { run_paste_thread(app, text); }).detach();
  } catch (const std::system_error& e) {
    const std::string error = fmt::format("Failed to start paste thread: {}", e.what());
    log::error(log::target::lib, "Paste last dictation failed: {}", error);
    emit_text(app, "dictation-error", fmt::format("Paste failed: {}", error));
  }
}

void run_paste_thread(const Handle& app, const std::string& text) {
  auto pasted = hotkey_services()->inject_text_inner(text);
  if (!pasted) {
    log::error(log::target::lib, "Paste last dictation failed: {}", pasted.error());
    emit_text(app, "dictation-error", fmt::format("Paste failed: {}", pasted.error()));
  }
}

hotkeys::KeyObserver observe_terminal_submit(const Handle& app) {
  return [weak = std::weak_ptr<platform::Shell>(app)](std::uint16_t key, bool ctrl, bool shift, bool alt,
                                                      bool win) {
    const bool enter = key == platform::vk::enter && !ctrl && !shift && !alt && !win;
    const bool ctrl_j = key == platform::vk::letter('j') && ctrl && !shift && !alt && !win;
    if (!enter && !ctrl_j) return;
    auto app = weak.lock();
    if (!app) return;
    app::AppState& state = app->state<app::AppState>();
    static constexpr std::array<std::string_view, 5> terminals{"windowsterminal", "cmd", "powershell", "pwsh",
                                                               "wt"};
    const bool in_terminal = state.last_injected_text.with([](const auto& last) {
      if (!last) return false;
      for (std::string_view name : terminals) {
        if (last->second == name) return true;
      }
      return false;
    });
    if (!in_terminal) return;
    state.last_injection.set(std::nullopt);
    state.last_injected_text.set(std::nullopt);
  };
}

}  // namespace quillo::hotkey_actions

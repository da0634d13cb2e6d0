#pragma once
// The hotkey actions reach the rest of the program (the dictation engine, command mode, text
// injection, the Vezov window) through one record of callables. The program fills it with the
// real operations and, where a subsystem is not built yet, its stand-in; tests swap single
// members for fakes.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "command_mode/command_mode.hpp"
#include "hotkeys/hook.hpp"
#include "platform/app_handle.hpp"
#include "platform/fn_keys.hpp"
#include "runtime/runtime.hpp"

namespace quillo::app {
struct AppState;
}

namespace quillo::hotkey_actions {

using Handle = platform::AppHandle;
using StartResult = std::expected<void, std::string>;

struct HotkeyServices {
  // The platform's Fn-key layer; none: the machine's, which keeps nothing.
  std::shared_ptr<platform::FnKeyLayer> fn_keys;

  // Dictation engine.
  std::function<std::uint64_t(app::AppState&)> reserve_push_to_talk_start;
  std::function<runtime::Task<StartResult>(Handle, std::optional<std::uint64_t> token, bool hands_free)>
      start_dictation;
  std::function<void(const Handle&)> stop_recording;
  std::function<void(const Handle&)> toggle_dictation;
  std::function<void(const Handle&, std::string_view reason)> force_dictation_reset;
  // Command mode.
  // Started by the command hotkey's press (hook or global shortcut) with `from_hotkey`.
  std::function<runtime::Task<StartResult>(Handle, command_mode::StartOptions)> start_command_mode;
  std::function<void(const Handle&)> stop_command_recording;
  // Text injection: pastes a text into the focused application.
  std::function<StartResult(std::string_view)> inject_text_inner;
  // Windows: hides the Vezov window.
  std::function<void(const Handle&)> hide_quillo_bar;
};

// The program's record: the landed operations and the stand-ins of the rest.
HotkeyServices default_hotkey_services();
// Replaces the record the actions use (tests); the program's defaults until then.
void set_hotkey_services(HotkeyServices services);
std::shared_ptr<const HotkeyServices> hotkey_services();

}  // namespace quillo::hotkey_actions

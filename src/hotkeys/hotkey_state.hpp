#pragma once
// The hotkey share of the shared state, with one owner: the parsed bindings (one value, replaced
// whole, so a reader on another thread sees all of a change or none of it), the pressed flags of
// the two held actions, whether the hotkeys work, and the lock the hotkeys file is written under.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "hotkeys/config.hpp"

namespace quillo::hotkeys {

// The two actions held while they run, each with its pressed flag.
enum class HeldAction { dictation, command };

class HotkeyState {
 public:
  explicit HotkeyState(HotkeyBindings initial);
  HotkeyState(const HotkeyState&) = delete;
  HotkeyState& operator=(const HotkeyState&) = delete;

  // The bindings as they are now; the value a caller holds never changes under it.
  std::shared_ptr<const HotkeyBindings> bindings() const;
  // Puts `next` in place of every binding at once.
  void replace_bindings(HotkeyBindings next);
  // The current shortcut string of an action ("" for handsfree and paste without one).
  std::string current_string(std::string_view action) const;

  // The pressed flags. `mark_pressed` sets one and answers whether it was set already;
  // `take_pressed` clears one and answers whether it was set.
  bool is_pressed(HeldAction action) const;
  bool mark_pressed(HeldAction action);
  bool take_pressed(HeldAction action);
  void clear_pressed(HeldAction action);
  // Both flags down: what an expired sign-in, a sign-out and a forced reset leave.
  void release_all();

  bool ok() const;
  void set_ok(bool ok);

  // Held for the whole of a change or reset of the hotkeys and their file.
  [[nodiscard]] std::unique_lock<std::mutex> lock_file();

 private:
  std::atomic<bool>& flag(HeldAction action);
  const std::atomic<bool>& flag(HeldAction action) const;

  mutable std::mutex bindings_mutex_;
  std::shared_ptr<const HotkeyBindings> bindings_;
  std::atomic<bool> dictation_pressed_{false};
  std::atomic<bool> command_pressed_{false};
  std::atomic<bool> ok_{true};
  std::mutex file_mutex_;
};

}  // namespace quillo::hotkeys

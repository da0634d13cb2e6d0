#pragma once
// The Vaver Avor (command mode) state that the shared state holds. Header-only, so the shared
// state can hold it without linking command mode.
#include <string>
#include <string_view>

namespace quillo::command_mode {

// Idle, Copying (the selection is being read), Recording (holds a copy of the selected text) or
// Processing (the instruction is being sent and the result inserted).
struct CommandState {
  enum class Kind { idle, copying, recording, processing };

  Kind kind = Kind::idle;
  std::string selected_text;  // only while recording

  static CommandState recording_with(std::string text) { return {Kind::recording, std::move(text)}; }

  bool is_idle() const { return kind == Kind::idle; }
  // The name used by `command-state` and get_command_state.
  std::string_view name() const {
    switch (kind) {
      case Kind::copying:
        return "copying";
      case Kind::recording:
        return "recording";
      case Kind::processing:
        return "processing";
      case Kind::idle:
        break;
    }
    return "idle";
  }
  bool operator==(const CommandState&) const = default;

  static const CommandState idle;
  static const CommandState copying;
  static const CommandState recording;  // with no text
  static const CommandState processing;
};

inline const CommandState CommandState::idle{Kind::idle, {}};
inline const CommandState CommandState::copying{Kind::copying, {}};
inline const CommandState CommandState::recording{Kind::recording, {}};
inline const CommandState CommandState::processing{Kind::processing, {}};

}  // namespace quillo::command_mode

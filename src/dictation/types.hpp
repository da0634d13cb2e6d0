#pragma once
// Plain records of the dictation engine that the shared state holds. Header-only, so the
// application core can hold them without linking the engine.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "runtime/runtime.hpp"

namespace quillo::dictation {

// Idle, Starting, or Recording with the session id.
struct DictationState {
  enum class Kind { idle, starting, recording };
  Kind kind = Kind::idle;
  std::string session_id;  // set while recording

  static DictationState idle() { return {}; }
  static DictationState starting() { return {Kind::starting, {}}; }
  static DictationState recording(std::string session_id) { return {Kind::recording, std::move(session_id)}; }
  bool is_idle() const { return kind == Kind::idle; }
  bool operator==(const DictationState&) const = default;
};

// The application a dictation writes into.
struct DictationTarget {
  // The executable's file name without its extension, in full Unicode lower case ("winword");
  // empty when the process path cannot be read or is not valid text.
  std::string process_name;
  // The foreground window's title (at most 254 UTF-16 code units as it was read).
  std::string window_title;
  std::uint32_t process_id = 0;
  bool operator==(const DictationTarget&) const = default;
};

// One message of the insertion queue: the final text of a session, where it goes, and the
// acknowledgement the session waits for.
struct InjectionRequest {
  std::string text;
  std::string session_id;
  std::optional<DictationTarget> target;
  runtime::SignalSender ack;
};

// A push-to-talk start reserved on a hotkey press.
struct PushToTalkReservation {
  std::uint64_t token = 0;
  bool claimed = false;
  bool canceled = false;
  bool operator==(const PushToTalkReservation&) const = default;
};

}  // namespace quillo::dictation

#pragma once
// Plain records of the dictation engine that the shared state holds. Header-only, so the
// application core can hold them without linking the engine.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/runtime.hpp"

namespace quillo::dictation {

// The state of the dictation engine: Idle, Starting (the start passed its guards and opens the
// capture), or Recording with the session id. There is no processing state: a recording goes
// straight back to Idle, so a new dictation may start while the last one is still transcribed.
struct DictationState {
  enum class Kind { idle, starting, recording };
  Kind kind = Kind::idle;
  std::string session_id;  // set while recording

  static DictationState idle() { return {}; }
  static DictationState starting() { return {Kind::starting, {}}; }
  static DictationState recording(std::string session_id) { return {Kind::recording, std::move(session_id)}; }
  bool is_idle() const { return kind == Kind::idle; }
  bool is_starting() const { return kind == Kind::starting; }
  bool is_recording() const { return kind == Kind::recording; }
  // "idle", "starting" or "recording".
  std::string_view name() const {
    switch (kind) {
      case Kind::starting:
        return "starting";
      case Kind::recording:
        return "recording";
      case Kind::idle:
        break;
    }
    return "idle";
  }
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

// The pending start of a push-to-talk press: the press's token, and whether the key was
// released before the start took the reservation.
struct PushToTalkReservation {
  std::uint64_t token = 0;
  bool canceled = false;
  bool operator==(const PushToTalkReservation&) const = default;
};

}  // namespace quillo::dictation

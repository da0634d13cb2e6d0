#pragma once
// The key chords the keyboard hook must take away from the focused application. A hook that sees
// every event before applications do (and can swallow any of them) needs no list; one that only
// observes events (X11's raw events) grabs exactly these chords from the system instead.
#include <cstdint>
#include <functional>
#include <vector>

namespace quillo::platform {

struct KeyChord {
  std::uint16_t vk = 0;  // the main key's virtual-key code
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool win = false;
  bool operator==(const KeyChord&) const = default;
};

// Replaces the chords to take (the hotkey bindings call it after each re-registration).
void set_grabbed_chords(std::vector<KeyChord> chords);
std::vector<KeyChord> grabbed_chords();
// Called with the new list after every change, on the caller's thread; one listener (the hook of
// the session), replaced by the next call. Null removes it.
void on_grabbed_chords_changed(std::function<void(const std::vector<KeyChord>&)> listener);

}  // namespace quillo::platform

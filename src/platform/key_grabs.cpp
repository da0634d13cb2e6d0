/*
 * Holds the current chords and their one listener under one mutex; each replacement is stored
 * first and then announced.
 */
#include "platform/key_grabs.hpp"

#include <mutex>

namespace quillo::platform {

namespace {
std::mutex grabs_mutex;
std::vector<KeyChord> chords_now;
std::function<void(const std::vector<KeyChord>&)> grabs_listener;
}  // namespace

void set_grabbed_chords(std::vector<KeyChord> chords) {
  std::function<void(const std::vector<KeyChord>&)> listener;
  {
    std::lock_guard lock(grabs_mutex);
    chords_now = std::move(chords);
    listener = grabs_listener;
    chords = chords_now;
  }
  // Called with the lock released and on a copy, so the listener may call grabbed_chords() without
  // deadlocking on the mutex.
  if (listener) listener(chords);
}

std::vector<KeyChord> grabbed_chords() {
  std::lock_guard lock(grabs_mutex);
  return chords_now;
}

void on_grabbed_chords_changed(std::function<void(const std::vector<KeyChord>&)> listener) {
  std::lock_guard lock(grabs_mutex);
  grabs_listener = std::move(listener);
}

}  // namespace quillo::platform

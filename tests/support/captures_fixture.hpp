#pragma once
// Puts the captures where a test begins (a pre-warmed record held, a capture in a slot, the
// microphone check's stop gone), as the owner's own operations would have left them. Only tests
// build fixtures so; the program changes the captures through their owner's operations alone.
#include <mutex>
#include <optional>
#include <utility>

#include "audio/captures.hpp"

namespace quillo::audio::detail {

struct CapturesFixture {
  static void put_prewarmed(Captures& captures, PrewarmedAudio record) {
    std::lock_guard lock(captures.prewarmed_mutex_);
    captures.prewarmed_ = std::move(record);
  }
  static void put(Captures& captures, CaptureSlot slot, AudioCapture capture) {
    Captures::Slot& held = captures.slot(slot);
    std::lock_guard lock(held.mutex);
    held.capture = std::move(capture);
  }
  static std::optional<AudioCapture> take(Captures& captures, CaptureSlot slot) {
    return captures.take(slot);
  }
  static void drop_mic_check_stop(Captures& captures) {
    std::optional<runtime::SignalSender> gone;
    std::lock_guard lock(captures.mic_check_stop_mutex_);
    gone = std::exchange(captures.mic_check_stop_, std::nullopt);
  }
  static bool mic_check_stop_held(Captures& captures) {
    std::lock_guard lock(captures.mic_check_stop_mutex_);
    return captures.mic_check_stop_.has_value();
  }
};

}  // namespace quillo::audio::detail

namespace quillo::test {

// What a pre-warm that opened `record` leaves: claimed (its generation one on) and stored.
inline void hold_prewarmed(audio::Captures& captures, audio::PrewarmedAudio record) {
  (void)captures.begin_prewarm();
  audio::detail::CapturesFixture::put_prewarmed(captures, std::move(record));
  captures.end_prewarm();
}

// A held capture in `slot`, as a start leaves it.
inline void hold_capture(audio::Captures& captures, audio::CaptureSlot slot, audio::AudioCapture capture) {
  audio::detail::CapturesFixture::put(captures, slot, std::move(capture));
}

// The capture in `slot` taken out, as a stop that has not run yet would find it gone.
inline std::optional<audio::AudioCapture> take_capture(audio::Captures& captures, audio::CaptureSlot slot) {
  return audio::detail::CapturesFixture::take(captures, slot);
}

// Whether the microphone check's stop sender is in place.
inline bool mic_check_stop_held(audio::Captures& captures) {
  return audio::detail::CapturesFixture::mic_check_stop_held(captures);
}

// The running microphone check's stop sender gone without a send.
inline void drop_mic_check_stop(audio::Captures& captures) {
  audio::detail::CapturesFixture::drop_mic_check_stop(captures);
}

}  // namespace quillo::test

/*
 * Keeps the open captures in locked slots and lets them go without making the caller wait for a
 * device, except in the task that asks for it. The pattern throughout is to swap the value out
 * under its lock. A pre-warm runs from begin_prewarm(), which hands out a generation, to
 * store_prewarm(); a cancel in between moves the generation on, so the opener can tell that its
 * result is stale. A microphone check pairs its slot with a stop sender, and end_mic_check()
 * clears both.
 */
#include "audio/captures.hpp"

#include <utility>

#include "log/log.hpp"

namespace quillo::audio {

Captures::Captures()
    : input_level_(std::make_shared<AudioLevel>()), mic_check_level_(std::make_shared<AudioLevel>()) {}

Captures::Slot& Captures::slot(CaptureSlot which) {
  switch (which) {
    case CaptureSlot::dictation:
      return dictation_;
    case CaptureSlot::command:
      return command_;
    case CaptureSlot::mic_check:
      break;
  }
  return mic_check_;
}

const Captures::Slot& Captures::slot(CaptureSlot which) const {
  // The cast is sound because slot() only selects a reference and changes nothing.
  return const_cast<Captures*>(this)->slot(which);
}

bool Captures::holds(CaptureSlot which) const {
  const Slot& held = slot(which);
  std::lock_guard lock(held.mutex);
  return held.capture.has_value();
}

std::optional<AudioCapture> Captures::take(CaptureSlot which) {
  Slot& held = slot(which);
  std::lock_guard lock(held.mutex);
  // The exchange empties the slot in the same locked step, so of two concurrent callers only one
  // gets the capture. A plain move would leave the optional engaged.
  return std::exchange(held.capture, std::nullopt);
}

void Captures::replace(CaptureSlot which, AudioCapture capture, runtime::Runtime& runtime) {
  // Declared outside the locked scope so that the old capture is let go after the mutex is
  // released.
  std::optional<AudioCapture> old;
  {
    Slot& held = slot(which);
    std::lock_guard lock(held.mutex);
    old = std::exchange(held.capture, std::optional<AudioCapture>(std::move(capture)));
  }
  if (old) stop_capture_later(runtime, std::move(*old));
}

bool Captures::stop(CaptureSlot which, runtime::Runtime& runtime) {
  std::optional<AudioCapture> taken = take(which);
  if (taken) stop_capture_later(runtime, std::move(*taken));
  // Moving the capture out leaves the optional engaged, so this still tells whether one was held.
  return taken.has_value();
}

runtime::Task<void> Captures::stop_and_wait(CaptureSlot which, runtime::Runtime& runtime) {
  if (std::optional<AudioCapture> taken = take(which)) {
    taken->halt();
    co_await stop_on_blocking_pool(runtime, std::move(*taken));
  }
}

bool Captures::prewarm_held() const {
  std::lock_guard lock(prewarmed_mutex_);
  return prewarmed_.has_value();
}

std::optional<std::uint64_t> Captures::begin_prewarm() {
  if (prewarm_held() || prewarm_in_progress_.load()) return std::nullopt;
  // Two callers can both pass the check above; the exchange lets only one of them claim.
  if (prewarm_in_progress_.exchange(true)) return std::nullopt;
  // fetch_add answers the old value, so the first claim from 0 gets 1. A cancel then makes it 2,
  // and generation 1 is no longer current.
  return prewarm_generation_.fetch_add(1) + 1;
}

void Captures::store_prewarm(PrewarmedAudio prewarmed, runtime::Runtime& runtime) {
  std::optional<PrewarmedAudio> old;
  {
    std::lock_guard lock(prewarmed_mutex_);
    old = std::exchange(prewarmed_, std::optional<PrewarmedAudio>(std::move(prewarmed)));
  }
  if (old) release_prewarmed_audio(std::move(*old), runtime);
  // Cleared after the record is in place; earlier, there would be a moment with neither claim nor
  // record to see.
  prewarm_in_progress_.store(false);
}

void Captures::cancel_prewarm(runtime::Runtime& runtime) {
  // Done even when nothing is held, since a pre-warm may still be opening.
  prewarm_generation_.fetch_add(1);
  std::lock_guard lock(prewarmed_mutex_);
  if (!prewarmed_) return;
  prewarmed_->capture.halt();  // stopped, not dropped running: no force-stop warning
  log::info(log::target::lib, "Pre-warm audio cancelled");
  PrewarmedAudio record = std::move(*prewarmed_);
  prewarmed_.reset();
  release_prewarmed_audio(std::move(record), runtime);
}

std::optional<PrewarmedAudio> Captures::take_prewarmed() {
  std::lock_guard lock(prewarmed_mutex_);
  return std::exchange(prewarmed_, std::nullopt);
}

void Captures::end_for_sign_out(runtime::Runtime& runtime) {
  if (auto prewarmed = take_prewarmed()) release_prewarmed_audio(std::move(*prewarmed), runtime);
}

void Captures::hold_mic_check(AudioCapture capture, runtime::SignalSender stop, runtime::Runtime& runtime) {
  replace(CaptureSlot::mic_check, std::move(capture), runtime);
  std::optional<runtime::SignalSender> old;
  {
    std::lock_guard lock(mic_check_stop_mutex_);
    old = std::exchange(mic_check_stop_, std::optional<runtime::SignalSender>(std::move(stop)));
  }
}

void Captures::stop_mic_check() {
  std::lock_guard lock(mic_check_stop_mutex_);
  if (mic_check_stop_) (void)std::move(*mic_check_stop_).send();
}

void Captures::end_mic_check(runtime::Runtime& runtime) {
  stop(CaptureSlot::mic_check, runtime);  // the chunk channel closes
  {
    // Declared before the lock, so it is destroyed after the unlock and the sender's destructor
    // runs without the mutex.
    std::optional<runtime::SignalSender> spent;
    std::lock_guard lock(mic_check_stop_mutex_);
    spent = std::exchange(mic_check_stop_, std::nullopt);
  }
  mic_check_level_->store(0.0);
  // Last, so that begin_mic_check() cannot succeed while the old check is still being cleared.
  mic_check_running_.store(false);
}

}  // namespace quillo::audio

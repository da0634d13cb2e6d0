#pragma once
// The captures share of the shared state, with one owner: the dictation's, Vaver Avor's and the
// microphone check's open captures, the pre-warmed capture with its generation and claim, the
// microphone check's stop and running flag, and the two level cells the captures write. Each
// held capture has its own lock, taken only for the read or change of that slot.
//
// A capture this owner lets go is halted at once (no buffer reaches its channels from then on)
// and its device stopped on the run time's blocking pool: the callers include the keyboard
// hook's thread and the run-time workers, which must not wait for a device.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "audio/audio.hpp"
#include "runtime/oneshot.hpp"

namespace quillo::audio {

// The three held captures.
enum class CaptureSlot { dictation, command, mic_check };

namespace detail {
struct CapturesFixture;  // tests/support/captures_fixture.hpp
}

class Captures {
 public:
  Captures();
  Captures(const Captures&) = delete;
  Captures& operator=(const Captures&) = delete;

  // The dictation's and command mode's level cell, and the microphone check's.
  const std::shared_ptr<AudioLevel>& input_level() const { return input_level_; }
  const std::shared_ptr<AudioLevel>& mic_check_level() const { return mic_check_level_; }

  // The held captures: whether one is held, or put in with the one held before let go.
  bool holds(CaptureSlot slot) const;
  void replace(CaptureSlot slot, AudioCapture capture, runtime::Runtime& runtime);
  // Lets go of the capture in `slot`; answers whether one was held. Never waits.
  bool stop(CaptureSlot slot, runtime::Runtime& runtime);
  // The same, for a task that goes on only once the device is stopped.
  runtime::Task<void> stop_and_wait(CaptureSlot slot, runtime::Runtime& runtime);

  // ---- the pre-warm
  bool prewarm_held() const;
  bool prewarm_in_progress() const { return prewarm_in_progress_.load(); }
  std::uint64_t prewarm_generation() const { return prewarm_generation_.load(); }
  // Claims the pre-warm and answers its generation; none when one is held or opening already.
  std::optional<std::uint64_t> begin_prewarm();
  // Whether no cancel came since `begin_prewarm` answered `generation`.
  bool prewarm_current(std::uint64_t generation) const { return prewarm_generation_.load() == generation; }
  // Holds what the pre-warm opened (a record held before is let go) and ends the claim.
  void store_prewarm(PrewarmedAudio prewarmed, runtime::Runtime& runtime);
  // Ends the claim with nothing stored (the open failed or was cancelled).
  void end_prewarm() { prewarm_in_progress_.store(false); }
  // Moves the generation on, so a pre-warm still opening is discarded, and lets go of the held
  // record ("Pre-warm audio cancelled").
  void cancel_prewarm(runtime::Runtime& runtime);
  // The held record, taken out for a dictation's start.
  std::optional<PrewarmedAudio> take_prewarmed();
  // The sign-out's step: the held record let go, without a log line.
  void end_for_sign_out(runtime::Runtime& runtime);

  // ---- the microphone check
  bool mic_check_running() const { return mic_check_running_.load(); }
  // Marks a check running; false when one runs already.
  bool begin_mic_check() { return !mic_check_running_.exchange(true); }
  // The running check's capture (one left behind is let go) and the sender of its stop.
  void hold_mic_check(AudioCapture capture, runtime::SignalSender stop, runtime::Runtime& runtime);
  // Sends the running check's stop; the sender stays in place, spent, until the check ends.
  void stop_mic_check();
  // The check's end: its capture let go (its chunk channel closes at once), its stop dropped, the
  // level 0, not running.
  void end_mic_check(runtime::Runtime& runtime);

 private:
  friend struct detail::CapturesFixture;

  struct Slot {
    mutable std::mutex mutex;
    std::optional<AudioCapture> capture;
  };
  Slot& slot(CaptureSlot which);
  const Slot& slot(CaptureSlot which) const;
  std::optional<AudioCapture> take(CaptureSlot which);

  const std::shared_ptr<AudioLevel> input_level_;
  const std::shared_ptr<AudioLevel> mic_check_level_;
  Slot dictation_;
  Slot command_;
  Slot mic_check_;

  mutable std::mutex prewarmed_mutex_;
  std::optional<PrewarmedAudio> prewarmed_;
  std::atomic<std::uint64_t> prewarm_generation_{0};
  std::atomic<bool> prewarm_in_progress_{false};

  std::mutex mic_check_stop_mutex_;
  std::optional<runtime::SignalSender> mic_check_stop_;
  std::atomic<bool> mic_check_running_{false};
};

}  // namespace quillo::audio

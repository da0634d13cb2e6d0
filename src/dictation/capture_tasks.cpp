// The level meter of one dictation, and the capture's companion tasks that the dictation and
// command mode share: the level ticks, the ring buffer, the audio bridge and the recording's save.
#include <chrono>
#include <cmath>
#include <deque>

#include "app/audio_cue_commands.hpp"
#include "dictation/capture_pipeline.hpp"
#include "dictation/dictation.hpp"
#include "dictation/engine.hpp"
#include "dictation/errors.hpp"
#include "dictation/session.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "platform/event_names.hpp"
#include "platform/shell.hpp"
#include "runtime/waits.hpp"
#include "tray/tray_anim.hpp"

namespace quillo::dictation {

using namespace std::chrono_literals;
using runtime::Unit;

namespace {

constexpr auto level_tick = 33ms;
// Measured against unbroken zero readings. At about 33 ms a tick, that is some 46 further ticks
// after the first silent one (46 x 33 = 1518 ms).
constexpr auto silence_warning_after = 1500ms;
// Bar for the hands-free idle timer only. The silence warning ignores it and looks for a level of
// exactly zero, so a reading of 0.003 is neither silence there nor sound here.
constexpr double sound_level = 0.006;
constexpr auto sound_run_needed = 250ms;
constexpr auto hands_free_max = std::chrono::seconds(900);
constexpr auto hands_free_idle = std::chrono::seconds(90);
constexpr auto bridge_flush_wait = 50ms;
constexpr auto snapshot_limit = 3s;

// A failed exchange reloads `seen`, so the loop compares again and gives up once the stored peak
// is at least `level`. A NaN level compares false and leaves the peak alone.
void raise_peak(std::atomic<double>& peak, double level) {
  double seen = peak.load();
  while (level > seen && !peak.compare_exchange_weak(seen, level)) {
  }
}

}  // namespace

runtime::Task<void> run_level_ticks(platform::AppHandle app, std::function<runtime::Task<Unit>()> stopped,
                                    std::shared_ptr<audio::AudioLevel> input_level, LevelTick on_tick,
                                    runtime::RandomSource random) {
  tray::TrayWaveform waveform;
  // The order of the sources fixes the indexes tested below: 0 is the stop, 1 the elapsed tick.
  runtime::Select<Unit, Unit> next(std::move(random), std::move(stopped),
                                   [] { return runtime::as_unit(runtime::sleep_for(level_tick)); });
  for (;;) {
    if ((co_await next.next()).index() == 0) break;
    const auto now = runtime::now();
    const double level = input_level->load();
    [[maybe_unused]] auto sent = app->emit_json(platform::events::audio_level, json::OrderedJson(level));
    tray::push_tray_level(waveform, app, level);
    // Runs after the event and the tray push, so the level of the final tick is still shown. It
    // breaks instead of returning because the tray must settle on this way out too. Without a
    // callback only `stopped` ends the loop.
    if (on_tick && !on_tick(level, now)) break;
  }
  co_await tray::settle_tray_waveform(waveform, app);
}

// Supplies the per-tick decisions as a callback and leaves the timing, the level event and the
// tray to run_level_ticks. Its locals carry the state from one tick to the next.
runtime::Task<void> level_meter_task(platform::AppHandle app, runtime::TimePoint capture_started_at,
                                     runtime::StopSignalReceiver stop,
                                     std::shared_ptr<audio::AudioLevel> input_level, LevelCell level_sum,
                                     CountCell level_ticks, LevelCell level_peak, bool hands_free,
                                     runtime::RandomSource random) {
  std::optional<runtime::TimePoint> silence_start;
  std::optional<runtime::TimePoint> sound_run_start;
  // Starts at the present time, so a hands-free dictation in which nobody ever speaks also gets
  // the full 90 seconds.
  runtime::TimePoint last_sound = runtime::now();
  // Never cleared, so one dictation warns at most once even if sound returns and then stops again.
  bool silence_warned = false;

  // Captures this coroutine's locals by reference. That holds because run_level_ticks is awaited
  // below, which keeps them alive until the last tick.
  LevelTick tick = [&](double level, runtime::TimePoint now) {
    // Zero and NaN readings stay out of both the sum and the count, so sum / ticks is the mean of
    // the non-zero levels. One NaN added to the sum would stick there.
    if (level > 0) {
      level_sum->store(level_sum->load() + level);  // the meter is the only writer
      level_ticks->fetch_add(1);
      raise_peak(*level_peak, level);
    }

    // Any other reading, however faint, restarts the silence clock.
    if (level == 0 || std::isnan(level)) {
      if (!silence_start) silence_start = now;
      if (!silence_warned && std::chrono::duration_cast<std::chrono::milliseconds>(now - *silence_start) >=
                                 silence_warning_after) {
        silence_warned = true;
        report_error(
            app, "No audio detected \u2014 microphone may need permission. Try stopping and starting again.",
            ErrorLine{detail::log_target, "Persistent silence \u2014 mic may not have permission"});
      }
    } else {
      silence_start.reset();
    }

    if (!hands_free) return true;
    if (level >= sound_level) {
      if (!sound_run_start) sound_run_start = now;
      // Only a sustained run counts as sound: with ticks at 0, 33, ... 264 ms, the ninth loud one
      // in a row is the first to pass 250 ms. A short click therefore doesn't postpone the idle
      // stop.
      if (now - *sound_run_start >= sound_run_needed) last_sound = now;
    } else {
      sound_run_start.reset();
    }
    // Checked before the idle limit, so when both are due only the 15-minute notice is sent. The
    // cast drops fractions: 899.9 s counts as 899 and goes on.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - capture_started_at) >= hands_free_max) {
      log::info(detail::log_target, "Hands-free auto-stop: max duration reached");
      [[maybe_unused]] auto n =
          app->emit_json(platform::events::dictation_notice, "Hands-free stopped after 15 minutes.");
      stop_recording(app);
      return false;
    }
    if (std::chrono::duration_cast<std::chrono::seconds>(now - last_sound) >= hands_free_idle) {
      log::info(detail::log_target, "Hands-free auto-stop: idle timeout reached");
      [[maybe_unused]] auto n = app->emit_json(platform::events::dictation_notice,
                                               "Hands-free stopped after 90 seconds of silence.");
      stop_recording(app);
      return false;
    }
    return true;
  };
  std::function<runtime::Task<Unit>()> stopped = [stop] { return runtime::as_unit(stop.stopped()); };
  co_await run_level_ticks(app, std::move(stopped), std::move(input_level), std::move(tick),
                           std::move(random));
}

runtime::Task<std::expected<OpenedCapture, std::string>> open_capture(
    platform::AppHandle app, std::shared_ptr<audio::AudioLevel> level, std::optional<std::string> device) {
  auto [live_tx, live_rx] = runtime::channel<audio::AudioChunk>(chunk_channel_capacity);
  auto [ring_tx, ring_rx] = runtime::channel<audio::AudioChunk>(chunk_channel_capacity);
  // Both senders move into the closure and on into the capture, leaving only the receivers here.
  // It is `mutable` because moving them out changes the captures.
  auto open = [level = std::move(level), device = std::move(device), live_tx = std::move(live_tx),
               ring_tx = std::move(ring_tx)]() mutable {
    audio::AudioCapture capture(level);
    auto rate = capture.start(device, std::move(live_tx), std::move(ring_tx));
    // The capture travels back even when the start failed; the caller then drops it and passes on
    // only the error text.
    return std::pair<audio::AudioCapture, std::expected<std::uint32_t, std::string>>(std::move(capture),
                                                                                     std::move(rate));
  };
  auto [capture, rate] = co_await app->runtime().spawn_blocking(std::move(open));
  if (!rate) co_return std::unexpected(rate.error());
  co_return OpenedCapture{std::move(capture), std::move(live_rx), std::move(ring_rx), *rate};
}

RingLink spawn_ring_buffer(const platform::AppHandle& app, audio::ChunkReceiver ring,
                           std::uint32_t sample_rate) {
  auto [request, request_rx] = runtime::watch<bool>(false);
  auto [reply, slot] = runtime::oneshot<RingSnapshot>();
  app->runtime().spawn(
      ring_buffer_task(std::move(request_rx), std::move(reply), std::move(ring), sample_rate));
  return RingLink{std::move(request), std::move(slot)};
}

runtime::Task<void> ring_buffer_task(runtime::WatchReceiver<bool> request,
                                     runtime::OneshotSender<RingSnapshot> reply, audio::ChunkReceiver chunks,
                                     std::uint32_t sample_rate, runtime::RandomSource random) {
  // At 16000 Hz this is 1,920,000 bytes, at 48000 Hz 5,760,000: 60 s at two bytes a sample, one
  // channel.
  const std::size_t limit = static_cast<std::size_t>(sample_rate) * 120;
  std::deque<std::uint8_t> ring;
  {
    runtime::Select<Unit, std::optional<audio::AudioChunk>> next(
        std::move(random), [&request] { return runtime::as_unit(request.changed()); },
        [&chunks] { return chunks.recv(); });
    for (;;) {
      auto ready = co_await next.next();
      if (ready.index() == 0) break;
      auto& chunk = std::get<1>(ready);
      if (!chunk) break;  // the capture was released
      ring.insert(ring.end(), chunk->begin(), chunk->end());
      // Trims from the front after appending, so the oldest audio goes first. A full
      // 1,920,000-byte ring given a 3,200-byte chunk loses its first 3,200 bytes.
      if (ring.size() > limit)
        ring.erase(ring.begin(), ring.begin() + static_cast<long>(ring.size() - limit));
    }
  }
  // Reached by both exits of the loop, so a capture that ends unasked still delivers its
  // recording. The result is ignored because the receiver may already be gone.
  [[maybe_unused]] const bool delivered = std::move(reply).send(RingSnapshot(ring.begin(), ring.end()));
}

runtime::Task<void> audio_bridge(runtime::SignalReceiver stop_bridge, audio::ChunkReceiver chunks,
                                 runtime::Sender<audio::AudioChunk> speech_audio,
                                 runtime::RandomSource random) {
  {
    // The enclosing block destroys the select, and its wait on `chunks`, before the flush below
    // reads the same channel.
    runtime::Select<std::optional<std::monostate>, std::optional<audio::AudioChunk>> next(
        std::move(random), [&stop_bridge] { return stop_bridge.wait(); },
        [&chunks] { return chunks.recv(); });
    for (;;) {
      auto ready = co_await next.next();
      if (ready.index() == 0) break;
      auto& chunk = std::get<1>(ready);
      if (!chunk) co_return;                                          // the capture ended
      if (!co_await speech_audio.send(std::move(*chunk))) co_return;  // the speech side is gone
    }
  }
  // Stopped: give the capture's last buffers a moment, then forward what is queued.
  co_await runtime::sleep_for(bridge_flush_wait);
  // try_recv doesn't wait, so the flush ends the first time the queue is found empty.
  while (auto chunk = chunks.try_recv()) {
    if (!co_await speech_audio.send(std::move(*chunk))) break;
  }
}

runtime::Task<void> save_recording(app::AppState& state, runtime::WatchSender<bool>& request,
                                   runtime::OneshotReceiver<RingSnapshot>& reply,
                                   const std::string& session_id, std::uint32_t sample_rate,
                                   const RecordingSaveLines& lines) {
  // If the capture was released first, the ring task has already answered and the wait below picks
  // that answer up.
  request.send(true);
  auto snapshot = co_await runtime::timeout(snapshot_limit, reply.wait());
  // The result is nested and must be unwrapped in this order: the outer optional is empty on a
  // timeout, the inner one when the sender was dropped, and only then is there a snapshot to test
  // for emptiness.
  if (!snapshot) {
    log::warn(lines.target, "{}", lines.timed_out);
  } else if (!*snapshot) {
    log::warn(lines.target, "{}", lines.dropped);
  } else if ((*snapshot)->empty()) {
    log::info(lines.target, "{}", lines.empty);
  } else {
    app::write_session_wav(state, session_id, **snapshot, sample_rate);
  }
}

}  // namespace quillo::dictation

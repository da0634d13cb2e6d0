#pragma once
// The tasks that run beside a capture, shared by the dictation and command mode: the ring buffer
// that keeps the recording, the bridge that forwards the audio to the speech connection, the
// level ticks, and the recording's save at the end.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio.hpp"
#include "platform/app_handle.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"

namespace quillo::app {
struct AppState;
}

namespace quillo::dictation {

using RingSnapshot = std::vector<std::uint8_t>;

// Room of each of a capture's two chunk channels.
inline constexpr std::size_t chunk_channel_capacity = 1024;

// A running capture and the receiving ends of its two chunk channels: the live audio for the
// speech connection and the ring buffer's copy.
struct OpenedCapture {
  audio::AudioCapture capture;
  audio::ChunkReceiver live;
  audio::ChunkReceiver ring;
  std::uint32_t sample_rate = 0;
};

// Opens a capture on `device` (none: the system default) writing into `level`. Opening a device
// blocks, so it runs on the blocking pool. The capture's error text otherwise.
runtime::Task<std::expected<OpenedCapture, std::string>> open_capture(
    platform::AppHandle app, std::shared_ptr<audio::AudioLevel> level, std::optional<std::string> device);

// The speech URL for audio at `sample_rate`: every "sample_rate=16000" of `ws_url` carries that
// rate instead.
std::string ws_url_for_sample_rate(std::string_view ws_url, std::uint32_t sample_rate);

// Keeps the last sample_rate x 120 bytes (60 s) of the chunks and answers once: on the request
// or when the chunk channel ends.
runtime::Task<void> ring_buffer_task(runtime::WatchReceiver<bool> request,
                                     runtime::OneshotSender<RingSnapshot> reply, audio::ChunkReceiver chunks,
                                     std::uint32_t sample_rate,
                                     runtime::RandomSource random = runtime::random_source());

// The ring buffer's task over a capture's ring channel, and the session's ends of it.
struct RingLink {
  runtime::WatchSender<bool> request;
  runtime::OneshotReceiver<RingSnapshot> slot;
};
RingLink spawn_ring_buffer(const platform::AppHandle& app, audio::ChunkReceiver ring,
                           std::uint32_t sample_rate);

// Forwards chunks to the speech audio channel until its stop signal, then waits 50 ms and
// forwards what is still queued; ends early when either side closes.
runtime::Task<void> audio_bridge(runtime::SignalReceiver stop_bridge, audio::ChunkReceiver chunks,
                                 runtime::Sender<audio::AudioChunk> speech_audio,
                                 runtime::RandomSource random = runtime::random_source());

// Every 33 ms until `stopped` completes: the input level as `audio-level` and on the tray
// waveform, then `on_tick` (when set) with the level and the time, which ends the ticks by
// answering false. The tray icon settles at the end.
using LevelTick = std::function<bool(double level, runtime::TimePoint now)>;
runtime::Task<void> run_level_ticks(platform::AppHandle app,
                                    std::function<runtime::Task<runtime::Unit>()> stopped,
                                    std::shared_ptr<audio::AudioLevel> input_level, LevelTick on_tick,
                                    runtime::RandomSource random = runtime::random_source());

// The log lines of a save that finds nothing to write (each caller words its own).
struct RecordingSaveLines {
  std::string_view target;
  std::string timed_out;  // warn: no answer within 3 s
  std::string dropped;    // warn: the ring buffer went without answering
  std::string empty;      // info: nothing was recorded
};
// Asks the ring buffer for the recording and writes it as the session's WAV file.
runtime::Task<void> save_recording(app::AppState& state, runtime::WatchSender<bool>& request,
                                   runtime::OneshotReceiver<RingSnapshot>& reply,
                                   const std::string& session_id, std::uint32_t sample_rate,
                                   const RecordingSaveLines& lines);

}  // namespace quillo::dictation

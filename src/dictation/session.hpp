#pragma once
// The record of one dictation that the start hands to the session supervisor, and its level
// meter; the capture's other companion tasks are in capture_pipeline.hpp.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio.hpp"
#include "context/context.hpp"
#include "dictation/capture_pipeline.hpp"
#include "dictation/types.hpp"
#include "formatting/formatting.hpp"
#include "platform/app_handle.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/stop_signal.hpp"

namespace quillo::dictation {

using LevelCell = std::shared_ptr<std::atomic<double>>;
using CountCell = std::shared_ptr<std::atomic<std::uint64_t>>;

// The values of one dictation; the start fills every member and keeps none of them.
struct DictationSession {
  platform::AppHandle app;
  std::string session_id;
  std::string api_url;
  std::string access_token;
  std::string language;
  std::optional<std::string> stt_provider;
  std::optional<std::string> speech_model;
  bool context_awareness = false;
  context::DictationContext context;
  context::CursorContext cursor;
  std::optional<DictationTarget> target;
  std::string target_process_name;
  std::optional<formatting::StylePreset> style_preset;
  std::string mic_name;
  std::string mic_type;
  std::uint32_t sample_rate = 0;
  runtime::TimePoint capture_started_at{};
  runtime::StopSignalReceiver stop_receiver;
  audio::ChunkReceiver audio_receiver;
  // Sending true asks the ring buffer for the recorded audio, which arrives on the slot.
  runtime::WatchSender<bool> ring_snapshot_request;
  runtime::OneshotReceiver<RingSnapshot> ring_snapshot_slot;
  LevelCell level_sum;
  CountCell level_ticks;
  LevelCell level_peak;
};

// Samples the input level every 33 ms until the stop signal: `audio-level`, the tray waveform,
// the level figures, the silence warning and, hands-free, the automatic stop.
runtime::Task<void> level_meter_task(platform::AppHandle app, runtime::TimePoint capture_started_at,
                                     runtime::StopSignalReceiver stop,
                                     std::shared_ptr<audio::AudioLevel> input_level, LevelCell level_sum,
                                     CountCell level_ticks, LevelCell level_peak, bool hands_free,
                                     runtime::RandomSource random = runtime::random_source());

}  // namespace quillo::dictation

/*
 * Runs a microphone check from the refusals to the verdict. start_mic_check claims the check in
 * state.captures, opens the device, leaves the capture and the stop sender there, and spawns two
 * tasks: one reads the level at each tick, the other empties the chunk channel. stop_mic_check
 * goes through state.captures as well, and the level task does the closing work however its loop
 * ended. Both sides use the same AudioLevel, which the capture is built with and the level task
 * reads.
 */
#include "app/mic_check.hpp"

#include <fmt/core.h>

#include <chrono>
#include <optional>

#include "app/app_state.hpp"
#include "json/json.hpp"
#include "platform/audio_host.hpp"
#include "platform/event_names.hpp"
#include "platform/shell.hpp"

namespace quillo::app {
namespace {

using namespace std::chrono_literals;

constexpr auto tick_interval = 33ms;
constexpr double sound_threshold = 0.006;
constexpr auto sound_hold = 250ms;
constexpr std::int64_t check_seconds = 4;  // the check ends once more whole seconds than this passed
// The channel is bounded, which is why a task has to keep receiving although the audio is not
// used.
constexpr std::size_t chunk_capacity = 64;

void emit_level(const platform::AppHandle& app, double level) {
  if (app) (void)app->emit_json(platform::events::mic_check_level, json::OrderedJson(level));
}

// A check stopped before sound was detected gets a neutral text, since it was cut short and says
// nothing about the device.
std::string verdict(bool stopped, bool detected, std::string_view device_name) {
  if (stopped && detected) return fmt::format("Mic check stopped. {} is picking up audio.", device_name);
  if (stopped) return fmt::format("Mic check stopped for {}.", device_name);
  if (detected) return fmt::format("{} is picking up audio.", device_name);
  return fmt::format("No input detected from {}. Check the device, input level, or permissions.",
                     device_name);
}

// The name the check opens: the chosen device while it is still listed, else the effective
// default (which may be empty when there is no default device).
std::expected<std::string, std::string> mic_check_device(AppState& state) {
  const std::optional<std::string> chosen = state.settings.input_device();
  // With no device chosen the list is not read, so a failure to list devices cannot refuse the
  // check here.
  if (!chosen) return audio::select_input_device(std::nullopt).name;
  auto devices = platform::audio_host()->input_devices();
  if (!devices) return std::unexpected(fmt::format("Failed to list devices: {}", devices.error()));
  for (const auto& device : *devices) {
    // Devices without a name are passed over; the match is on the exact name.
    if (device.name && *device.name == *chosen) return *chosen;
  }
  return std::unexpected(
      std::string("Selected microphone is no longer available. Choose another microphone."));
}

}  // namespace

void emit_mic_check_state(const platform::AppHandle& app, std::string_view state,
                          std::string_view device_name, std::string_view message, bool detected_audio) {
  if (!app) return;
  json::OrderedJson payload = json::OrderedJson::object();
  payload["state"] = state;
  payload["device_name"] = device_name;
  payload["message"] = message;
  payload["detected_audio"] = detected_audio;
  (void)app->emit_json(platform::events::mic_check_state, payload);
}

std::expected<void, std::string> start_mic_check(const platform::AppHandle& app, AppState& state) {
  if (state.update.in_progress()) return std::unexpected(std::string("Update in progress — please wait"));
  if (!state.dictation.dictation_state().is_idle()) {
    return std::unexpected(std::string("Stop dictation before checking the microphone."));
  }
  if (state.command.command_state() != command_mode::CommandState::idle) {
    return std::unexpected(std::string("Stop Vaver Avor before checking the microphone."));
  }
  // Claims the check, after the refusals that leave nothing to undo. From here on, each failure
  // has to call end_mic_check, or later checks would be refused as already running.
  if (!state.captures.begin_mic_check())
    return std::unexpected(std::string("Microphone check is already running."));

  auto device_name = mic_check_device(state);
  if (!device_name) {
    state.captures.end_mic_check(app->runtime());
    return std::unexpected(device_name.error());
  }

  auto [chunks_tx, chunks_rx] = runtime::channel<audio::AudioChunk>(chunk_capacity);
  audio::AudioCapture capture(state.captures.mic_check_level());
  // The capture takes the sending end, so the channel closes with it and the drain task can
  // finish.
  if (auto started = capture.start(*device_name, std::move(chunks_tx)); !started) {
    state.captures.end_mic_check(app->runtime());
    return std::unexpected(fmt::format("Couldn't access the selected microphone: {}", started.error()));
  }

  auto [stop_tx, stop_rx] = runtime::signal();
  // Handed over before the level task is spawned, because that task ends the check through
  // state.captures. The stop sender must also stay alive there: losing it ends the level loop.
  state.captures.hold_mic_check(std::move(capture), std::move(stop_tx), app->runtime());

  // Sent before the tasks are spawned, so the pages see "running" ahead of the first level and the
  // verdict.
  emit_mic_check_state(app, "running", *device_name,
                       fmt::format("Testing {}. Say a few words.", *device_name), false);

  app->runtime().spawn(drain_mic_check_audio(std::move(chunks_rx)));
  app->runtime().spawn(
      run_mic_check_levels(app, *device_name, std::move(stop_rx), state.captures.mic_check_level()));
  return {};
}

void stop_mic_check(AppState& state) { state.captures.stop_mic_check(); }

// The parameters are taken by value because the task outlives the call that spawns it.
runtime::Task<void> run_mic_check_levels(platform::AppHandle app, std::string device_name,
                                         runtime::SignalReceiver stop,
                                         std::shared_ptr<audio::AudioLevel> level) {
  const runtime::TimePoint start = runtime::now();
  std::optional<runtime::TimePoint> sound_since;
  bool detected = false;
  bool stopped = false;

  for (;;) {
    // Whichever comes first: the next tick, or the stop signal (sent, or its sender gone).
    auto signalled = co_await runtime::timeout(tick_interval, stop.wait());
    if (signalled) {
      // The outer value means the wait ended before the tick did; the inner one tells a sent stop
      // from a lost sender. A lost sender leaves `stopped` false, so the verdict reads as for a
      // check that ran its time.
      stopped = signalled->has_value();
      break;
    }
    const double value = level->load();
    emit_level(app, value);
    const runtime::TimePoint now = runtime::now();
    if (value >= sound_threshold) {
      if (!sound_since) sound_since = now;
      // The sound has to hold across ticks: at an exact 33 ms pace, 7 intervals make 231 ms and 8
      // make 264 ms, so the ninth loud reading in a row counts. One quiet reading starts the count
      // again, but `detected` stays set once reached.
      if (now - *sound_since >= sound_hold) detected = true;
    } else {
      sound_since.reset();
    }
    // The cast cuts off fractions: 4.99 s counts as 4 and goes on, 5.0 s counts as 5 and ends the
    // loop.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - start).count() > check_seconds) break;
  }

  AppState& state = app->state<AppState>();
  // The capture stops (its chunk channel closes and the drain task ends), the level goes to 0.
  state.captures.end_mic_check(app->runtime());
  emit_level(app, 0.0);

  // Sent after end_mic_check, so a page that answers "idle" with a new check does not meet this
  // one's claim.
  emit_mic_check_state(app, "idle", device_name, verdict(stopped, detected, device_name), detected);
}

runtime::Task<void> drain_mic_check_audio(audio::ChunkReceiver chunks) {
  for (;;) {
    std::optional<audio::AudioChunk> chunk = co_await chunks.recv();
    if (!chunk) break;
  }
}

}  // namespace quillo::app

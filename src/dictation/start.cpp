// The dictation start: guards, Starting, the capture (a fresh one or the pre-warmed one), the
// start cue, Recording, the target, the style, the settings snapshot, the context and the tasks
// that carry the dictation on.
#include <chrono>

#include "app/audio_commands.hpp"
#include "context/context.hpp"
#include "dictation/dictation.hpp"
#include "dictation/engine.hpp"
#include "dictation/session.hpp"
#include "dictation/supervisor.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "text/text.hpp"
#include "windows/tray_stand_in.hpp"

namespace quillo::dictation {

using namespace std::chrono_literals;
using detail::log_target;
using detail::Shown;
using detail::transition;

namespace {

constexpr std::size_t chunk_channel_capacity = 1024;
constexpr auto prewarm_max_age = 2000ms;
constexpr int prewarm_wait_rounds = 50;
constexpr auto prewarm_wait_step = 10ms;
constexpr auto recent_click = 500ms;

long long ms_since(runtime::TimePoint t0, runtime::TimePoint now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - t0).count();
}

// A capture and its channels, fresh or taken over from the pre-warm.
struct OpenedCapture {
  audio::ChunkReceiver live;
  audio::ChunkReceiver ring;
  std::uint32_t sample_rate = 0;
};

}  // namespace

void spawn_error_cue() { audio::spawn_error_cue(); }

std::optional<account::WritingStyle> select_writing_style(const std::vector<account::WritingStyle>& styles,
                                                          const DictationTarget& target) {
  const std::string name = text::to_lower(target.process_name);
  const std::string title = text::to_lower(target.window_title);
  for (const std::string* field : {&name, &title}) {
    for (const account::WritingStyle& style : styles) {
      if (!style.enabled) continue;
      for (const std::string& matcher : style.app_matchers) {
        if (field->find(text::to_lower(matcher)) != std::string::npos) return style;
      }
    }
  }
  return std::nullopt;
}

runtime::Task<StartResult> start(platform::AppHandle app, std::optional<std::uint64_t> token,
                                 bool hands_free) {
  const runtime::TimePoint t0 = runtime::now();
  app::AppState& state = detail::state_of(app);
  const auto t = [&] { return ms_since(t0, runtime::now()); };

  // Claim: the reservation stays in place, so a release during the guards still marks it.
  if (token) {
    const auto found = state.push_to_talk_reservation.get();
    if (!found || found->token != *token) {
      log::warn(log_target,
                "dictation::start: reserved push-to-talk start {} was stale, aborting \u2014 emitting idle",
                *token);
      transition(app, Shown::idle);
      windows::reset_tray_icon(app);
      co_return StartResult{};
    }
    if (found->canceled) {
      log::info(log_target,
                "dictation::start: reserved push-to-talk start {} was canceled before execution \u2014 "
                "emitting idle",
                *token);
      clear_push_to_talk_reservation(state, *token);
      transition(app, Shown::idle);
      windows::reset_tray_icon(app);
      co_return StartResult{};
    }
    log::info(log_target, "dictation::start: reserved push-to-talk start {} CLAIMED", *token);
  }
  const auto refuse = [&](std::string message) -> StartResult {
    if (token) {
      clear_push_to_talk_reservation(state, *token);
      app::cancel_prewarm(state);
    }
    return std::unexpected(std::move(message));
  };

  if (state.update_in_progress.load()) co_return refuse("Update in progress \u2014 please wait");
  if (state.mic_check_running.load()) co_return refuse("Stop microphone check before starting dictation.");

  auto [stop_sender, stop_receiver] = runtime::stop_signal();
  std::optional<runtime::StopSignalSender> stop(std::move(stop_sender));

  // First look; a start that finds a dictation running waits 50 ms once.
  bool busy = false;
  {
    bool vaver = false;
    state.command_state.with([&](const command_mode::CommandState& c) {
      vaver = c != command_mode::CommandState::idle;
      if (!vaver) busy = !state.dictation_state.get().is_idle();
    });
    if (vaver) co_return refuse("Cannot dictate while Vaver Avor is active");
  }
  if (busy) co_await runtime::sleep_for(50ms);

  // Second look, holding command_state and dictation_state until Starting is set.
  std::optional<std::string> refused;
  state.command_state.with([&](const command_mode::CommandState& c) {
    if (c != command_mode::CommandState::idle) {
      refused = "Cannot dictate while Vaver Avor is active";
      return;
    }
    state.dictation_state.with([&](DictationState& s) {
      if (!s.is_idle()) {
        refused = "Already recording";
        return;
      }
      state.dictation_capture.with([](std::optional<audio::AudioCapture>& capture) {
        if (!capture) return;
        log::warn(log_target, "Dictation start: found stale audio capture while idle, force-stopping it");
        capture->stop();
        capture.reset();
      });
      s = DictationState::starting();
      // A sender still stored is dropped without being raised.
      [[maybe_unused]] auto old = state.recording_stop.replace(std::move(stop));
    });
  });
  if (refused) co_return refuse(std::move(*refused));

  if (token) {
    switch (take_push_to_talk_reservation(state, *token)) {
      case ReservationTake::taken:
        break;
      case ReservationTake::taken_canceled:
        log::info(log_target, "dictation::start: reserved push-to-talk start {} was canceled during setup",
                  *token);
        abort_start_to_idle(app);
        co_return StartResult{};
      case ReservationTake::missing:
        log::warn(log_target, "dictation::start: reserved push-to-talk start {} disappeared during setup",
                  *token);
        abort_start_to_idle(app);
        co_return StartResult{};
    }
  }
  transition(app, Shown::starting);

  clear_abort(state);
  log::info(log_target, "dictation::start t+{}ms: begin audio setup", t());

  const audio::EffectiveMic mic = audio::select_input_device(state.input_device.get());
  app::emit_effective_mic(app, mic);
  const std::optional<std::string> device =
      mic.name.empty() ? std::nullopt : std::optional<std::string>(mic.name);

  const std::string session_id = make_session_id();
  const runtime::TimePoint capture_started_at = runtime::now();

  // Pre-warm: taken over when fresh and opened on the same device.
  if (state.prewarm_in_progress.load()) {
    log::info(log_target, "dictation::start t+{}ms: waiting for pre-warm to finish", t());
    for (int i = 0; i < prewarm_wait_rounds && state.prewarm_in_progress.load(); ++i) {
      co_await runtime::sleep_for(prewarm_wait_step);
    }
  }
  std::optional<OpenedCapture> opened;
  {
    std::optional<audio::PrewarmedAudio> discarded;
    state.prewarmed_audio.with([&](std::optional<audio::PrewarmedAudio>& prewarmed) {
      if (!prewarmed) return;
      const auto age =
          std::chrono::duration_cast<std::chrono::milliseconds>(runtime::now() - prewarmed->started_at);
      if (age > prewarm_max_age) {
        log::info(log::target::lib, "Discarding stale pre-warm audio");
        discarded = std::move(prewarmed);
        prewarmed.reset();
        return;
      }
      if (prewarmed->device_name != device) {
        log::info(log::target::lib, "Pre-warm device mismatch, discarding");
        discarded = std::move(prewarmed);
        prewarmed.reset();
        return;
      }
      audio::PrewarmedAudio taken = std::move(*prewarmed);
      prewarmed.reset();
      log::info(log_target, "dictation::start t+{}ms: using pre-warmed audio (age={}ms)", t(), age.count());
      opened =
          OpenedCapture{std::move(taken.main_receiver), std::move(taken.second_receiver), taken.sample_rate};
      [[maybe_unused]] auto old = state.dictation_capture.replace(std::move(taken.capture));
    });
    if (discarded) audio::release_prewarmed_audio(std::move(*discarded));
  }
  if (!opened) {
    log::info(log_target, "dictation::start t+{}ms: starting fresh audio capture", t());
    auto [live_tx, live_rx] = runtime::channel<audio::AudioChunk>(chunk_channel_capacity);
    auto [ring_tx, ring_rx] = runtime::channel<audio::AudioChunk>(chunk_channel_capacity);
    // Opening the device blocks: it runs on the blocking pool, not on a run-time worker.
    auto open = [level = state.input_level, device, live_tx = std::move(live_tx),
                 ring_tx = std::move(ring_tx)]() mutable {
      audio::AudioCapture capture(level);
      auto rate = capture.start(device, std::move(live_tx), std::move(ring_tx));
      return std::pair<audio::AudioCapture, std::expected<std::uint32_t, std::string>>(std::move(capture),
                                                                                       std::move(rate));
    };
    auto [capture, rate] = co_await app->runtime().spawn_blocking(std::move(open));
    if (!rate) {
      spawn_error_cue();
      cleanup_and_reset(app);
      co_return std::unexpected(rate.error());
    }
    [[maybe_unused]] auto old = state.dictation_capture.replace(std::move(capture));
    opened = OpenedCapture{std::move(live_rx), std::move(ring_rx), *rate};
  }
  audio::spawn_start_cue();

  auto [ring_request, ring_request_rx] = runtime::watch<bool>(false);
  auto [ring_reply, ring_slot] = runtime::oneshot<RingSnapshot>();
  app->runtime().spawn(ring_buffer_task(std::move(ring_request_rx), std::move(ring_reply),
                                        std::move(opened->ring), opened->sample_rate));
  log::info(log_target, "dictation::start t+{}ms: audio capture running", t());

  if (stop_receiver.raised()) {
    log::info(log_target, "dictation::start: stopped during audio setup, aborting before Recording");
    cleanup_and_reset(app);
    co_return StartResult{};
  }
  transition(app, DictationState::recording(session_id), Shown::recording);
  log::info(log_target, "{} Recording started t+{}ms (live-bridge, non-blocking)", session_prefix(session_id),
            t());
  if (stop_receiver.raised()) {
    log::info(log_target, "dictation::start: stopped during context gathering, aborting");
    cleanup_and_reset(app);
    co_return StartResult{};
  }

  // Target: the application the hover monitor saw before a click on the Vezov window, when the
  // click was less than 500 ms ago; else the foreground window.
  std::optional<DictationTarget> target = state.pre_click_target.take();
  const auto click = state.pulse_click_time.get();
  if (target && click && runtime::now() - *click < recent_click) {
    log::info(log_target, "Using pre-click target from hover monitor: process='{}', pid={}",
              target->process_name, target->process_id);
  } else {
    target = capture_foreground_target();
  }

  std::optional<account::WritingStyle> style = state.writing_styles.with(
      [&](const std::vector<account::WritingStyle>& styles) -> std::optional<account::WritingStyle> {
        if (styles.empty() || !target) return std::nullopt;
        return select_writing_style(styles, *target);
      });

  const bool context_awareness = state.context_awareness.load();
  std::string language = state.language.get();
  std::optional<std::string> stt_provider = state.stt_provider.get();
  std::optional<std::string> speech_model = state.speech_model.get();
  const std::optional<std::string> jwt = state.jwt.get();
  if (!jwt) {
    stop_recording(app);
    co_return std::unexpected(std::string("Not authenticated"));
  }

  context::DictationContext context;
  if (context_awareness && target) {
    // The capture blocks for its reads: it runs on the blocking pool.
    context = co_await context::gather_context_in_background(*target);
  }
  if (context_awareness && style) context.app_name = style->app_name;
  context::CursorContext cursor = context.cursor;
  std::optional<formatting::StylePreset> style_preset;
  if (style) style_preset = formatting::style_preset_kind(style->preset);

  const std::string target_process_name = target ? target->process_name : std::string();
  const std::uint32_t captured_pid = target ? target->process_id : 0;
  const std::uint32_t own_pid = platform::foreground_window()->own_process_id();
  if (captured_pid == own_pid) {
    log::warn(
        log_target,
        "Dictation start captured Quillo itself as the active window (pid={}); disabling PID focus restore "
        "for this session",
        captured_pid);
  }
  log::info(log_target, "Dictation target captured: process='{}', captured_pid={}, restore_pid={}",
            target_process_name, captured_pid, captured_pid == own_pid ? 0 : captured_pid);
  if (style) {
    json::OrderedJson payload;
    payload["appName"] = style->app_name;
    payload["icon"] = style->icon;
    payload["preset"] = style->preset;
    [[maybe_unused]] auto sent = app->emit_json("style-active", payload);
  }

  auto level_sum = std::make_shared<std::atomic<double>>(0.0);
  auto level_ticks = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto level_peak = std::make_shared<std::atomic<double>>(0.0);
  app->runtime().spawn(level_meter_task(app, capture_started_at, stop_receiver, state.input_level, level_sum,
                                        level_ticks, level_peak, hands_free));

  DictationSession session{
      .app = app,
      .session_id = session_id,
      .api_url = state.api_url,
      .access_token = *jwt,
      .language = std::move(language),
      .stt_provider = std::move(stt_provider),
      .speech_model = std::move(speech_model),
      .context_awareness = context_awareness,
      .context = std::move(context),
      .cursor = std::move(cursor),
      .target = target,
      .target_process_name = target_process_name,
      .style_preset = style_preset,
      .mic_name = mic.name,
      .mic_type = mic.mic_type,
      .sample_rate = opened->sample_rate,
      .capture_started_at = capture_started_at,
      .stop_receiver = stop_receiver,
      .audio_receiver = std::move(opened->live),
      .ring_snapshot_request = std::move(ring_request),
      .ring_snapshot_slot = std::move(ring_slot),
      .level_sum = level_sum,
      .level_ticks = level_ticks,
      .level_peak = level_peak,
  };
  app->runtime().spawn(supervise_bg_session(std::move(session)));
  co_return StartResult{};
}

namespace {
void report_start_failure(const platform::AppHandle& app, const StartResult& result, std::string_view line) {
  if (result) return;
  log::error(log::target::lib, fmt::runtime(line), result.error());
  [[maybe_unused]] auto sent = app->emit_json("dictation-error", result.error());
}
}  // namespace

runtime::Task<void> toggle_start_task(platform::AppHandle app) {
  const StartResult result = co_await start(app, std::nullopt, true);
  report_start_failure(app, result, "Dictation start failed: {}");
}

runtime::Task<void> run_dictation_start(platform::AppHandle app, std::uint64_t token) {
  const StartResult result = co_await start(app, token, false);
  report_start_failure(app, result, "Dictation start failed: {}");
}

}  // namespace quillo::dictation

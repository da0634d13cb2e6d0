// The dictation start: guards, Starting, the capture (a fresh one or the pre-warmed one), the
// start cue, Recording, the target, the style, the settings snapshot, the context and the tasks
// that carry the dictation on.
#include <chrono>

#include "app/audio_commands.hpp"
#include "context/context.hpp"
#include "dictation/dictation.hpp"
#include "dictation/engine.hpp"
#include "dictation/errors.hpp"
#include "dictation/session.hpp"
#include "dictation/supervisor.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "platform/event_names.hpp"
#include "platform/shell.hpp"
#include "text/text.hpp"
#include "tray/tray_anim.hpp"

namespace quillo::dictation {

using detail::engine_of;

using namespace std::chrono_literals;
using detail::log_target;
using detail::Shown;
using detail::transition;

namespace {

constexpr auto prewarm_max_age = 2000ms;
constexpr int prewarm_wait_rounds = 50;
constexpr auto prewarm_wait_step = 10ms;
constexpr auto recent_click = 500ms;

long long ms_since(runtime::TimePoint t0, runtime::TimePoint now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - t0).count();
}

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

namespace {

// The push-to-talk claim: false (and "idle" sent) when the reservation is stale or was canceled
// before the start ran. The reservation stays in place, so a release during the guards still
// marks it.
bool claim_reservation(const platform::AppHandle& app, app::AppState& state, std::uint64_t token) {
  const auto found = engine_of(state).push_to_talk_reservation.get();
  if (!found || found->token != token) {
    log::warn(log_target,
              "dictation::start: reserved push-to-talk start {} was stale, aborting \u2014 emitting idle",
              token);
    transition(app, Shown::idle);
    tray::reset_tray_icon(app);
    return false;
  }
  if (found->canceled) {
    log::info(log_target,
              "dictation::start: reserved push-to-talk start {} was canceled before execution \u2014 "
              "emitting idle",
              token);
    clear_push_to_talk_reservation(state, token);
    transition(app, Shown::idle);
    tray::reset_tray_icon(app);
    return false;
  }
  log::info(log_target, "dictation::start: reserved push-to-talk start {} CLAIMED", token);
  return true;
}

// Starting, with the stop signal stored; the refusal's message otherwise. A start that finds a
// dictation running waits 50 ms once before its second look, which holds command_state and
// dictation_state until Starting is set.
runtime::Task<std::optional<std::string>> claim_starting(platform::AppHandle app, app::AppState& state,
                                                         runtime::StopSignalSender stop) {
  bool busy = false;
  bool vaver = false;
  state.command.with_command_state([&](const command_mode::CommandState& c) {
    vaver = c != command_mode::CommandState::idle;
    if (!vaver) busy = !engine_of(state).dictation_state.get().is_idle();
  });
  if (vaver) co_return "Cannot dictate while Vaver Avor is active";
  if (busy) co_await runtime::sleep_for(50ms);

  std::optional<std::string> refused;
  std::optional<runtime::StopSignalSender> held(std::move(stop));
  state.command.with_command_state([&](const command_mode::CommandState& c) {
    if (c != command_mode::CommandState::idle) {
      refused = "Cannot dictate while Vaver Avor is active";
      return;
    }
    engine_of(state).dictation_state.with([&](DictationState& s) {
      if (!s.is_idle()) {
        refused = "Already recording";
        return;
      }
      if (state.captures.stop(audio::CaptureSlot::dictation, app->runtime())) {
        log::warn(log_target, "Dictation start: found stale audio capture while idle, force-stopping it");
      }
      s = DictationState::starting();
      // A sender still stored is dropped without being raised.
      [[maybe_unused]] auto old = engine_of(state).recording_stop.replace(std::move(held));
    });
  });
  co_return refused;
}

// The reservation taken out after Starting: false (and the start undone) when it was canceled or
// disappeared during the setup.
bool take_reservation(const platform::AppHandle& app, app::AppState& state, std::uint64_t token) {
  switch (take_push_to_talk_reservation(state, token)) {
    case ReservationTake::taken:
      return true;
    case ReservationTake::taken_canceled:
      log::info(log_target, "dictation::start: reserved push-to-talk start {} was canceled during setup",
                token);
      break;
    case ReservationTake::missing:
      log::warn(log_target, "dictation::start: reserved push-to-talk start {} disappeared during setup",
                token);
      break;
  }
  abort_start_to_idle(app);
  return false;
}

// The pre-warmed capture when it is fresh and was opened on the same device; a stale or
// mismatched one is stopped and released, its device on the blocking pool.
std::optional<OpenedCapture> take_prewarmed(runtime::Runtime& runtime, app::AppState& state,
                                            const std::optional<std::string>& device, runtime::TimePoint t0) {
  std::optional<audio::PrewarmedAudio> prewarmed = state.captures.take_prewarmed();
  if (!prewarmed) return std::nullopt;
  const auto age =
      std::chrono::duration_cast<std::chrono::milliseconds>(runtime::now() - prewarmed->started_at);
  const bool stale = age > prewarm_max_age;
  if (stale || prewarmed->device_name != device) {
    if (stale) {
      log::info(log::target::lib, "Discarding stale pre-warm audio");
    } else {
      log::info(log::target::lib, "Pre-warm device mismatch, discarding");
    }
    prewarmed->capture.halt();  // stopped, not dropped running
    audio::release_prewarmed_audio(std::move(*prewarmed), runtime);
    return std::nullopt;
  }
  log::info(log_target, "dictation::start t+{}ms: using pre-warmed audio (age={}ms)",
            ms_since(t0, runtime::now()), age.count());
  return OpenedCapture{std::move(prewarmed->capture), std::move(prewarmed->main_receiver),
                       std::move(prewarmed->second_receiver), prewarmed->sample_rate};
}

// A capture on `device`: the pre-warmed one (after waiting up to 500 ms for a pre-warm still
// opening), else a fresh one. Held in the captures' dictation slot.
runtime::Task<std::expected<OpenedCapture, std::string>> open_dictation_capture(
    platform::AppHandle app, app::AppState& state, std::optional<std::string> device, runtime::TimePoint t0) {
  if (state.captures.prewarm_in_progress()) {
    log::info(log_target, "dictation::start t+{}ms: waiting for pre-warm to finish",
              ms_since(t0, runtime::now()));
    for (int i = 0; i < prewarm_wait_rounds && state.captures.prewarm_in_progress(); ++i) {
      co_await runtime::sleep_for(prewarm_wait_step);
    }
  }
  std::optional<OpenedCapture> opened = take_prewarmed(app->runtime(), state, device, t0);
  if (!opened) {
    log::info(log_target, "dictation::start t+{}ms: starting fresh audio capture",
              ms_since(t0, runtime::now()));
    auto fresh = co_await open_capture(app, state.captures.input_level(), device);
    if (!fresh) co_return std::unexpected(std::move(fresh.error()));
    opened = std::move(*fresh);
  }
  state.captures.replace(audio::CaptureSlot::dictation, std::move(opened->capture), app->runtime());
  co_return std::move(*opened);
}

// The application the hover monitor saw before a click on the Vezov window, when the click was
// less than 500 ms ago; else the foreground window, asked for on the blocking pool (the query
// waits for the desktop's answer).
runtime::Task<std::optional<DictationTarget>> choose_target(runtime::Runtime& runtime, app::AppState& state) {
  std::optional<DictationTarget> target = state.pulse.take_pre_click_target();
  const auto click = state.pulse.click_time();
  if (target && click && runtime::now() - *click < recent_click) {
    log::info(log_target, "Using pre-click target from hover monitor: process='{}', pid={}",
              target->process_name, target->process_id);
    co_return target;
  }
  auto query = [] { return capture_foreground_target(); };
  co_return co_await runtime.spawn_blocking(std::move(query));
}

std::optional<account::WritingStyle> active_style(app::AppState& state,
                                                  const std::optional<DictationTarget>& target) {
  return state.account.read_writing_styles(
      [&](const std::vector<account::WritingStyle>& styles) -> std::optional<account::WritingStyle> {
        if (styles.empty() || !target) return std::nullopt;
        return select_writing_style(styles, *target);
      });
}

// The target's log lines (with the warning when it is this program) and the style's
// `style-active`.
void announce_target(const platform::AppHandle& app, const std::optional<DictationTarget>& target,
                     const std::optional<account::WritingStyle>& style) {
  const std::string process_name = target ? target->process_name : std::string();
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
            process_name, captured_pid, captured_pid == own_pid ? 0 : captured_pid);
  if (style) {
    json::OrderedJson payload;
    payload["appName"] = style->app_name;
    payload["icon"] = style->icon;
    payload["preset"] = style->preset;
    [[maybe_unused]] auto sent = app->emit_json(platform::events::style_active, payload);
  }
}

// The settings a dictation takes at its start, each read on its own, then the access token.
struct SettingsSnapshot {
  bool context_awareness = false;
  std::string language;
  std::optional<std::string> stt_provider;
  std::optional<std::string> speech_model;
  std::optional<std::string> jwt;
};

SettingsSnapshot read_settings(app::AppState& state) {
  SettingsSnapshot settings;
  settings.context_awareness = state.settings.context_awareness();
  settings.language = state.settings.language();
  settings.stt_provider = state.settings.stt_provider();
  settings.speech_model = state.settings.speech_model();
  settings.jwt = state.account.jwt();
  return settings;
}

// What the recording phase of the start has made, for the session.
struct Recording {
  std::string session_id;
  runtime::TimePoint capture_started_at{};
  audio::EffectiveMic mic;
  OpenedCapture opened;
  RingLink ring;
  runtime::StopSignalReceiver stop;
  bool hands_free = false;
};

// The level meter and the session under its supervisor.
void spawn_session(const platform::AppHandle& app, Recording recording, SettingsSnapshot settings,
                   context::DictationContext context, std::optional<DictationTarget> target,
                   const std::optional<account::WritingStyle>& style) {
  app::AppState& state = detail::state_of(app);
  auto level_sum = std::make_shared<std::atomic<double>>(0.0);
  auto level_ticks = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto level_peak = std::make_shared<std::atomic<double>>(0.0);
  app->runtime().spawn(level_meter_task(app, recording.capture_started_at, recording.stop,
                                        state.captures.input_level(), level_sum, level_ticks, level_peak,
                                        recording.hands_free));

  context::CursorContext cursor = context.cursor;
  std::optional<formatting::StylePreset> style_preset;
  if (style) style_preset = formatting::style_preset_kind(style->preset);
  const std::string target_process_name = target ? target->process_name : std::string();
  DictationSession session{
      .app = app,
      .session_id = recording.session_id,
      .api_url = state.api_url,
      .access_token = std::move(*settings.jwt),
      .language = std::move(settings.language),
      .stt_provider = std::move(settings.stt_provider),
      .speech_model = std::move(settings.speech_model),
      .context_awareness = settings.context_awareness,
      .context = std::move(context),
      .cursor = std::move(cursor),
      .target = std::move(target),
      .target_process_name = target_process_name,
      .style_preset = style_preset,
      .mic_name = recording.mic.name,
      .mic_type = recording.mic.mic_type,
      .sample_rate = recording.opened.sample_rate,
      .capture_started_at = recording.capture_started_at,
      .stop_receiver = recording.stop,
      .audio_receiver = std::move(recording.opened.live),
      .ring_snapshot_request = std::move(recording.ring.request),
      .ring_snapshot_slot = std::move(recording.ring.slot),
      .level_sum = level_sum,
      .level_ticks = level_ticks,
      .level_peak = level_peak,
  };
  app->runtime().spawn(supervise_bg_session(std::move(session)));
}

}  // namespace

runtime::Task<StartResult> start(platform::AppHandle app, std::optional<std::uint64_t> token,
                                 bool hands_free) {
  const runtime::TimePoint t0 = runtime::now();
  app::AppState& state = detail::state_of(app);
  const auto t = [&] { return ms_since(t0, runtime::now()); };

  if (token && !claim_reservation(app, state, *token)) co_return StartResult{};
  const auto refuse = [&](std::string message) -> StartResult {
    if (token) {
      clear_push_to_talk_reservation(state, *token);
      state.captures.cancel_prewarm(app->runtime());
    }
    return std::unexpected(std::move(message));
  };
  if (state.update.in_progress()) co_return refuse("Update in progress \u2014 please wait");
  if (state.captures.mic_check_running())
    co_return refuse("Stop microphone check before starting dictation.");

  auto [stop_sender, stop_receiver] = runtime::stop_signal();
  if (auto refused = co_await claim_starting(app, state, std::move(stop_sender)))
    co_return refuse(std::move(*refused));
  if (token && !take_reservation(app, state, *token)) co_return StartResult{};
  transition(app, Shown::starting);
  clear_abort(state);
  log::info(log_target, "dictation::start t+{}ms: begin audio setup", t());

  const audio::EffectiveMic mic = audio::select_input_device(state.settings.input_device());
  app::emit_effective_mic(app, mic);
  const std::optional<std::string> device =
      mic.name.empty() ? std::nullopt : std::optional<std::string>(mic.name);
  const std::string session_id = make_session_id();
  const runtime::TimePoint capture_started_at = runtime::now();

  auto opened = co_await open_dictation_capture(app, state, device, t0);
  if (!opened) {
    spawn_error_cue();
    cleanup_and_reset(app);
    co_return std::unexpected(opened.error());
  }
  audio::spawn_start_cue();
  RingLink ring = spawn_ring_buffer(app, std::move(opened->ring), opened->sample_rate);
  log::info(log_target, "dictation::start t+{}ms: audio capture running", t());

  if (stop_receiver.raised()) {
    log::info(log_target, "dictation::start: stopped during audio setup, aborting before Recording");
    cleanup_and_reset(app);
    co_return StartResult{};
  }
  transition(app, DictationState::recording(session_id), Shown::recording);
  log::info(log_target, "{} Recording started t+{}ms (live-bridge, non-blocking)", session_prefix(session_id),
            t());
  // The start's last stop check, before the target and context steps below (its line names them):
  // a stop from here on is the session's to handle.
  if (stop_receiver.raised()) {
    log::info(log_target, "dictation::start: stopped during context gathering, aborting");
    cleanup_and_reset(app);
    co_return StartResult{};
  }

  std::optional<DictationTarget> target = co_await choose_target(app->runtime(), state);
  const std::optional<account::WritingStyle> style = active_style(state, target);
  SettingsSnapshot settings = read_settings(state);
  if (!settings.jwt) {
    stop_recording(app);
    co_return std::unexpected(std::string("Not authenticated"));
  }

  context::DictationContext context;
  if (settings.context_awareness && target) {
    // The capture blocks for its reads: it runs on the blocking pool.
    context = co_await context::gather_context_in_background(*target);
  }
  if (settings.context_awareness && style) context.app_name = style->app_name;
  announce_target(app, target, style);
  spawn_session(app,
                Recording{session_id, capture_started_at, mic, std::move(*opened), std::move(ring),
                          stop_receiver, hands_free},
                std::move(settings), std::move(context), std::move(target), style);
  co_return StartResult{};
}

runtime::Task<void> toggle_start_task(platform::AppHandle app) {
  report_failed_start(app, co_await start(app, std::nullopt, true), "Dictation start failed: {}");
}

}  // namespace quillo::dictation

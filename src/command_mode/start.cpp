// The Vaver Avor start: guards, the claim, the selection read, the microphone (started before the
// speech token so nothing spoken is lost), the token and the connection, then the hand-over.

#include <fmt/core.h>

#include <chrono>

#include "app/app_state.hpp"
#include "app/audio_commands.hpp"
#include "command_mode/command_mode.hpp"
#include "command_mode/mode_fields.hpp"
#include "context/context.hpp"
#include "log/log.hpp"
#include "platform/audio_host.hpp"
#include "platform/event_names.hpp"
#include "platform/shell.hpp"

namespace quillo::command_mode {

using detail::mode_of;
namespace {

using namespace std::chrono_literals;
using StartResult = std::expected<void, std::string>;

constexpr int dictation_wait_tries = 50;
constexpr auto dictation_wait_step = 10ms;
constexpr auto token_limit = 5s;
constexpr auto connect_limit = 5s;

void emit_state(const platform::AppHandle& app, std::string_view name) {
  (void)app->emit_json(platform::events::command_state, json::OrderedJson(std::string(name)));
}

// The end of a start that had claimed the state: only while it is still the current Vaver Avor.
void end_start(const platform::AppHandle& app, std::uint64_t seq, const std::optional<std::string>& saved) {
  restore_clipboard_now(saved);
  (void)end_if_current(app, seq);
}

// The guards of a start: a refusal changes nothing (the session number moves only with a
// successful claim).
std::optional<std::string> refusal(const app::AppState& state) {
  if (state.update.in_progress()) return "Update in progress — please wait";
  if (state.captures.mic_check_running()) return "Stop microphone check before starting Vaver Avor.";
  if (!state.command.command_state().is_idle()) return "Vaver Avor is already active";
  return std::nullopt;
}

// The selection of a claimed start, with Recording entered and `command-selection` and
// "recording" sent. None when the start ends here on its own (the hotkey let go during the read,
// the selection too long, a newer Vaver Avor); the error of the read otherwise.
runtime::Task<std::expected<std::optional<CopiedSelection>, std::string>> take_selection(
    platform::AppHandle app, std::uint64_t seq, runtime::StopSignalReceiver stop, bool released_early) {
  app::AppState& state = app->state<app::AppState>();
  auto read = [] { return copy_selection(); };
  std::expected<CopiedSelection, std::string> copied =
      co_await app->runtime().spawn_blocking(std::move(read));
  if (!copied) {
    (void)end_if_current(app, seq);
    co_return std::unexpected(std::move(copied.error()));
  }
  const std::optional<std::string>& saved = copied->saved_clipboard;
  const std::string& selected = copied->text;

  if (released_early || stop.raised()) {
    log::info(log_target, "Command mode: user released hotkey during copy_selection, aborting");
    end_start(app, seq, saved);
    co_return std::nullopt;
  }
  log::info(log_target, "Command mode: copied {} chars of selected text: {}", selected.size(),
            log_excerpt(selected, 200));

  if (const std::size_t units = context::utf16_length(selected); units > max_selection_utf16) {
    log::warn(log_target, "Command mode: selected text too long ({} chars, max {})", units,
              max_selection_utf16);
    end_start(app, seq, saved);
    report_error(app, "Selected text too long — 10,000 character limit");
    co_return std::nullopt;
  }

  if (!enter_recording(state, seq, selected)) {
    restore_clipboard_now(saved);
    co_return std::nullopt;  // superseded meanwhile: the newer one owns the state
  }
  json::OrderedJson selection = json::OrderedJson::object();
  selection["selectedText"] = selected;
  (void)app->emit_json(platform::events::command_selection, selection);
  emit_state(app, "recording");
  co_return std::move(*copied);
}

// The running capture's ends: the live chunks for the speech connection, the ring buffer's
// request and reply, the level task's stop.
struct CaptureLinks {
  std::uint32_t sample_rate = 16000;
  audio::ChunkReceiver live;
  runtime::WatchSender<bool> snapshot_request;
  runtime::OneshotReceiver<dictation::RingSnapshot> snapshot_reply;
  runtime::WatchSender<bool> level_stop;
};

// The microphone, started before the speech token so that nothing spoken is lost, with its ring
// buffer, the start cue and the level task. The capture's error otherwise.
runtime::Task<std::expected<CaptureLinks, std::string>> start_capture(platform::AppHandle app,
                                                                      const CommandServices& services) {
  app::AppState& state = app->state<app::AppState>();
  const audio::EffectiveMic mic = audio::select_input_device(state.settings.input_device());
  app::emit_effective_mic(app, mic);
  const std::optional<std::string> device = mic.name.empty() ? std::nullopt : std::optional(mic.name);

  auto opened = co_await dictation::open_capture(app, state.captures.input_level(), device);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  state.captures.replace(audio::CaptureSlot::command, std::move(opened->capture), app->runtime());
  dictation::RingLink ring = dictation::spawn_ring_buffer(app, std::move(opened->ring), opened->sample_rate);
  services.play_start_cue();
  log::info(log_target, "Command mode: audio capture started (buffering while WS connects)");

  auto [level_tx, level_rx] = runtime::watch<bool>(false);
  app->runtime().spawn(command_level_task(app, std::move(level_rx), state.captures.input_level()));
  co_return CaptureLinks{opened->sample_rate, std::move(opened->live), std::move(ring.request),
                         std::move(ring.slot), std::move(level_tx)};
}

// The speech token (5 s) and the streaming connection (5 s) at the capture's rate.
runtime::Task<std::expected<stt::SttConnection, std::string>> connect_speech(platform::AppHandle app,
                                                                             std::string access_token,
                                                                             std::uint32_t sample_rate) {
  app::AppState& state = app->state<app::AppState>();
  const std::optional<std::string> provider = state.settings.stt_provider();
  const std::optional<std::string> speech_model = state.settings.speech_model();
  auto token = co_await runtime::timeout(
      token_limit,
      stt::request_stt_token(state.api_url, access_token, "en", provider, speech_model, "command"));
  if (!token) co_return std::unexpected(std::string("Token request timed out"));
  if (!*token) co_return std::unexpected(std::move(token->error().message));
  const stt::TokenResponse answer = std::move(**token);

  std::string ws_url = answer.ws_url;
  if (sample_rate != 16000) {
    log::info(log_target, "Command mode: device sample rate {} Hz, updating WS URL", sample_rate);
    ws_url = dictation::ws_url_for_sample_rate(ws_url, sample_rate);
  }
  auto connected = co_await runtime::timeout(
      connect_limit, stt::connect_streaming(ws_url, answer.provider, {}, context::DictationContext{}, "en",
                                            "command", sample_rate));
  if (!connected) co_return std::unexpected(std::string("WS connect timed out"));
  if (!*connected) co_return std::unexpected(std::move(connected->error()));
  co_return std::move(**connected);
}

}  // namespace

runtime::Task<StartResult> start_command_mode(platform::AppHandle app, StartOptions options) {
  app::AppState& state = app->state<app::AppState>();
  if (auto refused = refusal(state)) co_return std::unexpected(std::move(*refused));
  for (int i = 0; i < dictation_wait_tries && !state.dictation.dictation_state().is_idle(); ++i) {
    co_await runtime::sleep_for(dictation_wait_step);
  }
  const std::optional<std::string> jwt = state.account.jwt();
  if (!jwt) co_return std::unexpected(std::string("Not authenticated"));
  const std::string access_token = *jwt;

  auto claimed = claim_command_state(state);
  if (!claimed) co_return std::unexpected(std::move(claimed.error()));
  const std::uint64_t seq = *claimed;
  emit_state(app, "copying");

  auto stop_pair = runtime::stop_signal();
  runtime::StopSignalReceiver stop = stop_pair.second;
  mode_of(state).command_state.with([&](CommandState&) {
    if (is_current(state, seq)) mode_of(state).command_stop.set(std::move(stop_pair.first));
  });
  // A hotkey already let go before the signal existed would otherwise be lost.
  const bool released_early = options.from_hotkey && !state.hotkeys.is_pressed(hotkeys::HeldAction::command);

  auto selection = co_await take_selection(app, seq, stop, released_early);
  if (!selection) co_return std::unexpected(std::move(selection.error()));
  if (!*selection) co_return StartResult{};
  const std::optional<std::string> saved = (*selection)->saved_clipboard;

  const CommandServices services = command_services();
  auto capture = co_await start_capture(app, services);
  if (!capture) {
    end_start(app, seq, saved);
    co_return std::unexpected(std::move(capture.error()));
  }
  const std::string session_id = make_session_id();
  auto connection = co_await connect_speech(app, access_token, capture->sample_rate);
  if (!connection) {
    co_await state.captures.stop_and_wait(audio::CaptureSlot::command, app->runtime());
    end_start(app, seq, saved);
    co_return std::unexpected(std::move(connection.error()));
  }

  auto [bridge_tx, bridge_rx] = runtime::signal();
  app->runtime().spawn(dictation::audio_bridge(std::move(bridge_rx), std::move(capture->live),
                                               std::move(connection->audio_tx)));
  const bool already_stopped = stop.raised();
  log::info(log_target, "Command mode: WS connected, audio bridge active (already_stopped={})",
            already_stopped);

  CommandSession session{
      .app = app,
      .session_id = session_id,
      .session_seq = seq,
      .selected_text = std::move((*selection)->text),
      .saved_clipboard = saved,
      .stop = stop,
      .already_stopped = already_stopped,
      .sample_rate = capture->sample_rate,
      .events = std::move(connection->event_rx),
      .stt_close = std::move(connection->close_signal),
      .sender_task = std::move(connection->sender_task),
      .receiver_task = std::move(connection->receiver_task),
      .bridge_stop = std::move(bridge_tx),
      .snapshot_request = std::move(capture->snapshot_request),
      .snapshot_reply = std::move(capture->snapshot_reply),
      .level_stop = std::move(capture->level_stop),
  };
  app->runtime().spawn(run_command_session(std::move(session)));
  co_return StartResult{};
}

}  // namespace quillo::command_mode

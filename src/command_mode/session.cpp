// The Vaver Avor session: the instruction from the speech events, the recording, the request to
// the web service, the replacement of the selection, and the closing steps; and its three
// companion tasks.

#include <fmt/core.h>

#include <algorithm>
#include <chrono>

#include "app/app_state.hpp"
#include "app/audio_cue_commands.hpp"
#include "command_mode/command_mode.hpp"
#include "context/context.hpp"
#include "dictation/capture_pipeline.hpp"
#include "dictation/dictation.hpp"
#include "log/log.hpp"
#include "net/api.hpp"
#include "net/net.hpp"
#include "platform/event_names.hpp"
#include "platform/shell.hpp"
#include "platform/shell_events.hpp"
#include "runtime/select.hpp"
#include "runtime/waits.hpp"
#include "text/text.hpp"

namespace quillo::command_mode {
namespace {

using namespace std::chrono_literals;
using runtime::Unit;
using stt::SttEvent;

using platform::emit_text;

// One budget for the whole drain, not for each event; drain_instruction turns it into a deadline.
constexpr auto drain_limit = 5s;
constexpr auto close_limit = 2s;
constexpr auto restore_delay = 100ms;
// Applied to the text before and the text after the selection separately, so the request can carry
// up to twice this much context.
constexpr std::size_t context_limit = 600;

// The collected instruction: final pieces in arrival order and the latest unformatted turn.
struct Instruction {
  // Holds no empty piece: take_event skips empty finals, so the joined instruction gets no doubled
  // spaces from them.
  std::vector<std::string> parts;
  // A newer turn overwrites it and a Final clears it, so what is left at the end is a turn whose
  // formatted text did not arrive.
  std::optional<std::string> pending_unformatted;
};

// Handles a transcript event of the recording or the drain; false when the phase ends.
bool take_event(const platform::AppHandle& app, Instruction& instruction, const SttEvent& event,
                bool draining) {
  // Partials are only passed on for display. They never enter the instruction, because the same
  // words come again in a later event.
  if (const auto* partial = event.get_if<SttEvent::Partial>()) {
    if (!partial->text.empty()) emit_text(app, platform::events::command_partial, partial->text);
    return true;
  }
  if (const auto* final = event.get_if<SttEvent::Final>()) {
    // Cleared even when the final text is empty. After the unformatted "make it shorter" and the
    // final "Make it shorter.", only the final stays; without the reset join_instruction would
    // append the same turn a second time.
    instruction.pending_unformatted.reset();
    if (!final->text.empty()) {
      instruction.parts.push_back(final->text);
      emit_text(app, platform::events::command_instruction, final->text);
    }
    return true;
  }
  if (const auto* unformatted = event.get_if<SttEvent::UnformattedFinal>()) {
    // An empty turn must not wipe out the words of the turn before it.
    if (!unformatted->text.empty()) instruction.pending_unformatted = unformatted->text;
    return true;
  }
  if (const auto* error = event.get_if<SttEvent::Error>()) {
    // During the drain an error is only logged, since the words collected so far can still be
    // used. While recording, the user is told as well. In both cases false ends just this phase,
    // and the session goes on with what it has.
    if (draining) {
      log::error(log_target, "Command STT drain error: {}", error->message);
    } else {
      command_mode::report_error(
          app, error->message,
          dictation::ErrorLine{log_target, fmt::format("Command STT error: {}", error->message)});
    }
    return false;
  }
  if (event.is<SttEvent::SessionMeta>()) return true;
  return false;  // SessionEnd
}

// For the log only. The words of a Final are included as an excerpt, while partial and unformatted
// turns show just their size, which is counted in bytes.
std::string describe(const SttEvent& event) {
  if (const auto* e = event.get_if<SttEvent::Partial>()) return fmt::format("Partial({}ch)", e->text.size());
  if (const auto* e = event.get_if<SttEvent::Final>()) {
    return fmt::format("Final({}ch): {}", e->text.size(), log_excerpt(e->text, 80));
  }
  if (const auto* e = event.get_if<SttEvent::UnformattedFinal>()) {
    return fmt::format("UnformattedFinal({}ch)", e->text.size());
  }
  if (const auto* e = event.get_if<SttEvent::Error>()) return fmt::format("Error: {}", e->message);
  if (const auto* e = event.get_if<SttEvent::SessionMeta>()) {
    return fmt::format("SessionMeta(audio={}ms, session={}ms)", e->audio_duration_ms.value_or(0),
                       e->session_duration_ms.value_or(0));
  }
  return "SessionEnd";
}

// Closing: the saved clipboard back after 100 ms (unless the paste took it over), the speech
// connection closed, up to 2 s for its tasks.
runtime::Task<void> close_session(CommandSession& session, bool logged, bool restore_clipboard) {
  // With no saved text there is nothing to hand back, so the delay is skipped too.
  if (restore_clipboard && session.saved_clipboard) {
    co_await runtime::sleep_for(restore_delay);
    restore_clipboard_now(session.saved_clipboard);
  }
  (void)std::move(session.stt_close).send();
  { [[maybe_unused]] auto dropped = std::move(session.events); }
  // The close signal is sent and the event receiver given up before this wait, so the tasks have
  // been told to finish. The limit covers both tasks together.
  auto joined =
      co_await runtime::timeout(close_limit, runtime::join_both(session.sender_task, session.receiver_task));
  // The abort happens whatever the value of logged, which only controls the log lines. Both tasks
  // are aborted even if one of them had already finished.
  if (!joined) {
    session.sender_task.abort();
    session.receiver_task.abort();
    if (logged) log::warn(log_target, "Command mode: WS tasks didn't close in 2s, aborting");
  } else if (logged) {
    log::info(log_target, "Command mode: WS tasks closed gracefully");
  }
}

}  // namespace

// Runs beside the session until end_recording sends true on level_stop. It takes its arguments by
// value because it is spawned and outlives the call that starts it.
runtime::Task<void> command_level_task(platform::AppHandle app, runtime::WatchReceiver<bool> stop,
                                       std::shared_ptr<audio::AudioLevel> level) {
  // The callable owns its copy of the receiver, and it is mutable because waiting for a change
  // modifies that receiver.
  std::function<runtime::Task<Unit>()> stopped = [stop]() mutable {
    return runtime::as_unit(stop.changed());
  };
  co_await dictation::run_level_ticks(app, std::move(stopped), std::move(level), {});
}

// Finds the selection inside the field's text and returns what stands around it on its line. The
// result is empty when either text is blank or the selection is not found. If the selection occurs
// more than once, the first occurrence decides.
SelectionContext selection_context(const std::optional<std::string>& field_text, std::string_view selected) {
  if (!field_text || text::trim(*field_text).empty()) return {};
  const std::string selection = context::normalize_line_endings(selected);
  if (text::trim(selection).empty()) return {};
  // Both texts go through the same normalization, otherwise differing line ends would hide a
  // match. The offsets below therefore belong to this copy and must not be used on field_text.
  const std::string field = context::normalize_line_endings(*field_text);
  std::size_t start = field.find(selection);
  std::size_t length = selection.size();
  if (start == std::string::npos) {
    const std::string_view trimmed = text::trim(selection);
    // If trimming removed nothing, a second search would only fail again. Otherwise the trimmed
    // text gets a try: for the selection " cat " in the field "a cat." the first search fails,
    // then "cat" is found at 2 with length 3, which leaves "a " before and "." after.
    if (trimmed.size() == selection.size()) return {};
    start = field.find(trimmed);
    length = trimmed.size();
    if (start == std::string::npos) return {};
  }
  SelectionContext context;
  context.before = context::last_line_tail(std::string_view(field).substr(0, start), context_limit);
  context.after = context::first_line_head(std::string_view(field).substr(start + length), context_limit);
  return context;
}

// A missing context leaves its key out of the body instead of sending null. The keys keep the
// order in which they are added.
json::OrderedJson command_request_body(std::string_view selected, std::string_view instruction,
                                       const SelectionContext& context) {
  json::OrderedJson body = json::OrderedJson::object();
  body["text"] = std::string(selected);
  body["instruction"] = std::string(instruction);
  if (context.before) body["beforeContext"] = *context.before;
  if (context.after) body["afterContext"] = *context.after;
  return body;
}

// Returns either the rewritten text or a message ready for the user, since process_instruction
// passes the error straight to report_error. The arguments are taken by value, so the coroutine
// owns them across its suspensions.
runtime::Task<std::expected<std::string, std::string>> request_command(std::string api_url, std::string jwt,
                                                                       json::OrderedJson body) {
  // The same token is returned on each call; it is not renewed during the request.
  const net::Api api(std::move(api_url), [token = std::move(jwt)] { return std::optional(token); });
  // Bounded, so a web service that never answers cannot keep the Vaver Avor processing.
  auto response = co_await api.send(
      net::ApiRequest::post("/command")
          .with_auth(net::Auth::bearer)
          .with_rule(net::StatusRule::success_only)
          .with_json(std::move(body))
          .with_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(command_request_limit)));
  if (!response) {
    const net::ApiError& error = response.error();
    if (error.kind == net::ApiErrorKind::client_build)
      co_return std::unexpected("Command request failed: " + error.build_reason);
    // The service's own message is preferred: a body of {"error":"Too long"} gives just "Too
    // long". If the body is not an object or has no string under "error", the user sees the HTTP
    // status instead.
    if (error.kind == net::ApiErrorKind::status) {
      if (auto parsed = json::parse_strict(error.body.value_or(std::string()));
          parsed && parsed->is_object()) {
        if (auto it = parsed->find("error"); it != parsed->end() && it->is_string()) {
          co_return std::unexpected(it->get<std::string>());
        }
      }
      co_return std::unexpected("HTTP " + net::status_text(error.status.value_or(0)));
    }
    // The HTTP details can be absent, so they are tested before the timeout flag is read.
    if (error.http && error.http->timed_out) {
      co_return std::unexpected(
          fmt::format("Command request failed: timed out after {} s", command_request_limit.count()));
    }
    co_return std::unexpected("Command request failed: " + error.to_string());
  }
  auto parsed = response->json();
  if (!parsed) co_return std::unexpected("Command response parse failed: " + parsed.error().to_string());
  // Must come before the lookup of "result", which needs an object. An array or a bare string is
  // valid JSON and would get this far.
  if (!parsed->is_object())
    co_return std::unexpected(std::string("Command response parse failed: not an object"));
  auto result = json::require_string(*parsed, "result");
  if (!result) co_return std::unexpected("Command response parse failed: " + result.error());
  co_return std::move(*result);
}

// Gives the answer the outer whitespace of the selection, so that neighbouring words and lines do
// not run together. Outside Word, the selection "  hello\n" with the answer "Hi" becomes "  Hi\n".
std::string preserve_selection_whitespace(std::string_view selected, std::string_view result,
                                          const std::optional<std::string>& process) {
  if (selected.empty() || result.empty()) return std::string(result);
  const bool word = process == "winword";
  std::string_view core = result;
  // In Word, line ends at the edges of the answer are dropped, and lead and trail below take only
  // spaces and tabs, so no line end is put back from the selection's edges either. The selection
  // "hello " with the answer "Hi\n" becomes "Hi ".
  if (word) {
    const auto is_line_end = [](char c) { return c == '\r' || c == '\n'; };
    while (!core.empty() && is_line_end(core.front())) core.remove_prefix(1);
    while (!core.empty() && is_line_end(core.back())) core.remove_suffix(1);
  }
  std::string_view lead;
  std::string_view trail;
  if (word) {
    // For a selection of only spaces and tabs, both searches find nothing and lead and trail each
    // become the whole selection. The blank check further down returns before it could be added
    // twice.
    const std::size_t first = selected.find_first_not_of(" \t");
    lead = selected.substr(0, first == std::string_view::npos ? selected.size() : first);
    const std::size_t last = selected.find_last_not_of(" \t");
    trail = last == std::string_view::npos ? selected : selected.substr(last + 1);
  } else {
    const std::string_view inner = text::trim(selected);
    // The pointer difference is the length of the leading whitespace. It depends on trim returning
    // a view into the same storage as selected.
    const std::size_t begin = static_cast<std::size_t>(inner.data() - selected.data());
    lead = selected.substr(0, begin);
    trail = selected.substr(begin + inner.size());
  }
  // A blank selection has no inside to tell lead from trail, so the answer goes back without
  // additions. This return also guarantees a non-empty core below, which reading its first
  // character and computing out.size() - 1 both need.
  if (text::trim(selected).empty() || text::trim(core).empty()) return std::string(core);
  std::string out;
  // Whitespace the answer already has is kept and not doubled: the selection " hello" with the
  // answer " Hi" gives " Hi", not two spaces.
  const bool starts_with_space = text::is_whitespace(text::decode_at(core, 0).scalar);
  if (!starts_with_space && !lead.empty()) out += lead;
  out += core;
  // Steps back from the last byte to the start of the last character, because decoding must begin
  // there. For "né", which is three bytes long, last moves from 2 to 1.
  std::size_t last = out.size() - 1;
  while (last > 0 && !text::is_char_boundary(out, last)) --last;
  if (!text::is_whitespace(text::decode_at(out, last).scalar) && !trail.empty()) out += trail;
  return out;
}

namespace {

// The recording: the instruction from the speech events until the stop (or the end of the
// events).
runtime::Task<void> record_instruction(CommandSession& session, Instruction& instruction) {
  // The stop has already been raised, so there is nothing to wait for. Words spoken during the
  // setup are not lost: drain_instruction reads the same event channel afterwards.
  if (session.already_stopped) {
    log::info(log_target, "Command mode: key released during setup, flushing audio");
    co_return;
  }
  // The order of the two sources sets the indexes tested below: 0 is the stop, 1 is a speech
  // event.
  runtime::Select<Unit, std::optional<SttEvent>> select(
      runtime::random_source(), [&] { return runtime::as_unit(session.stop.stopped()); },
      [&] { return session.events.recv(); });
  for (;;) {
    auto ready = co_await select.next();
    if (ready.index() == 0) {
      log::info(log_target, "Command recording stopped by user");
      break;
    }
    std::optional<SttEvent>& event = std::get<1>(ready);
    // The channel was closed from the other end, so no further event can come and the recording
    // ends without the user's stop.
    if (!event) break;
    log::info(log_target, "Command transcript event: {}", describe(*event));
    if (!take_event(session.app, instruction, *event, false)) break;
  }
}

// Stopping the recording: the level task, the capture and the bridge end, and the recording is
// saved.
runtime::Task<void> end_recording(CommandSession& session) {
  app::AppState& state = session.app->state<app::AppState>();
  session.level_stop.send(true);
  // Awaited before the bridge is stopped, so the bridge is still running for the capture's last
  // chunks. The snapshot is requested later still, when the ring buffer has received what the
  // capture delivered.
  co_await state.captures.stop_and_wait(audio::CaptureSlot::command, session.app->runtime());
  (void)std::move(session.bridge_stop).send();
  const dictation::RecordingSaveLines save_lines{
      .target = log_target,
      .timed_out = "Command mode: ring buffer snapshot timed out",
      .dropped = "Command mode: ring buffer channel dropped before snapshot",
      .empty = "Command mode: ring buffer empty — no audio to save",
  };
  co_await dictation::save_recording(state, session.snapshot_request, session.snapshot_reply,
                                     session.session_id, session.sample_rate, save_lines);
}

// What the speech service still sends, for up to 5 s.
runtime::Task<void> drain_instruction(CommandSession& session, Instruction& instruction) {
  // Fixed once, so a steady flow of events cannot stretch the drain. An event arriving after 3 s
  // leaves 2 s for those that follow.
  const runtime::TimePoint deadline = runtime::now() + drain_limit;
  for (;;) {
    const runtime::Duration left = deadline - runtime::now();
    // Starts out as a timeout, so when no time is left the loop takes the timeout branch without
    // waiting again.
    std::expected<std::optional<SttEvent>, runtime::TimedOut> next = std::unexpected(runtime::TimedOut{});
    if (left > runtime::Duration::zero()) next = co_await runtime::timeout(left, session.events.recv());
    if (!next) {
      log::warn(log_target, "Command mode: drain timeout, proceeding with collected instruction");
      break;
    }
    // The outer level was the timeout. An empty optional here means the channel is closed, and
    // only after that check may the event itself be read.
    if (!*next || !take_event(session.app, instruction, **next, true)) break;
  }
}

// The instruction's text: its final pieces and the latest unformatted turn (sent as a
// `command-instruction` of its own), joined with spaces.
std::string join_instruction(const platform::AppHandle& app, Instruction& instruction) {
  // Noted first because the pending turn is moved out and reset before the log line that reports
  // it.
  const bool had_pending = instruction.pending_unformatted.has_value();
  // The pending turn goes last because it is newer than the final pieces: a later Final would have
  // cleared it. The part "Make it shorter." and the pending "and formal" give "Make it shorter.
  // and formal".
  if (instruction.pending_unformatted) {
    emit_text(app, platform::events::command_instruction, *instruction.pending_unformatted);
    instruction.parts.push_back(std::move(*instruction.pending_unformatted));
    instruction.pending_unformatted.reset();
  }
  std::string joined;
  for (std::size_t i = 0; i < instruction.parts.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += instruction.parts[i];
  }
  log::info(log_target, "Command mode: instruction_parts={}, pending_unformatted={}, instruction={}",
            instruction.parts.size(), had_pending, log_excerpt(joined, 80));
  return joined;
}

// The web service's text in place of the selection; true when the paste brings the user's
// clipboard text back itself.
runtime::Task<bool> insert_result(CommandSession& session, const CommandServices& services,
                                  const std::string& answer, long long elapsed_ms) {
  const platform::AppHandle& app = session.app;
  app::AppState& state = app->state<app::AppState>();
  auto foreground = services.foreground_process;
  // Looked up after the answer has arrived, because the user may have changed windows meanwhile.
  // The name selects the whitespace rules, goes to the paste and decides the return value.
  const std::optional<std::string> process = co_await app->runtime().spawn_blocking(std::move(foreground));
  const std::string inserted = preserve_selection_whitespace(session.selected_text, answer, process);
  log::info(log_target, "Command mode: API returned in {}ms, result ({} chars): {}", elapsed_ms,
            inserted.size(), log_excerpt(inserted, 200));
  log::info(log_target, "Command mode: injecting result...");
  // Checked again after the wait for the process lookup, so a superseded session pastes nothing.
  // Returning false leaves the clipboard to close_session.
  if (!is_current(state, session.session_seq)) {
    log::info(log_target, "Command mode: stale session canceled before injection");
    co_return false;
  }
  // The paste's own delayed restore brings back the user's text from before the Vaver Avor; one
  // restore only, and never over something the user copied meanwhile.
  auto replace = [services, inserted, process, saved = session.saved_clipboard] {
    return services.replace_selection(inserted, process, saved);
  };
  auto replaced = co_await app->runtime().spawn_blocking(std::move(replace));
  // A failed paste also returns false, so the saved clipboard text still comes back through
  // close_session.
  if (!replaced) {
    command_mode::report_error(
        app, fmt::format("Failed to paste result: {}", replaced.error()),
        dictation::ErrorLine{log_target,
                             fmt::format("Command result injection failed: {}", replaced.error())});
    co_return false;
  }
  log::info(log_target, "Command mode: injection succeeded");
  dictation::set_last_result(state, inserted);
  json::OrderedJson result = json::OrderedJson::object();
  result["before"] = session.selected_text;
  result["after"] = inserted;
  result["session_id"] = session.session_id;
  (void)app->emit_json(platform::events::command_result, result);
  // In Word this is false and close_session restores the clipboard. For another process, or an
  // unknown one, it is true and close_session must not restore a second time.
  co_return process != "winword";
}

// How the processing ended: closed already (stale after the web service's answer), or with
// whether the paste restores the clipboard itself.
struct Processed {
  // When true, close_session has already used up the close signal and the event receiver, so the
  // caller must not close again.
  bool closed = false;
  bool paste_restores = false;
};

// The request to the web service with the selection, the instruction and the field's lines
// around the selection, then the insertion of its answer.
runtime::Task<Processed> process_instruction(CommandSession& session, const std::string& joined) {
  // Errors return a default Processed, which tells the caller to close the session and restore the
  // clipboard. They are reported only while the session is current, so an old one cannot disturb
  // its successor.
  const platform::AppHandle& app = session.app;
  app::AppState& state = app->state<app::AppState>();
  const std::uint64_t seq = session.session_seq;
  const std::optional<std::string> jwt = state.account.jwt();
  if (!jwt) {
    log::error(log_target, "Command mode: not authenticated (no JWT)");
    if (is_current(state, seq)) report_error(app, "Not authenticated");
    co_return Processed{};
  }
  const CommandServices services = command_services();
  auto read_field = services.read_field_text;
  // Read on a blocking thread so the wait does not hold up the runtime. It happens after the
  // recording, so it reflects the field as it is just before the request.
  const std::optional<std::string> field = co_await app->runtime().spawn_blocking(std::move(read_field));
  const SelectionContext context = selection_context(field, session.selected_text);
  log::info(log_target, "Command mode: sending to API — text={}, instruction={}, before_ctx={}, after_ctx={}",
            log_excerpt(session.selected_text, 80), log::quoted(joined),
            context.before ? context.before->size() : 0, context.after ? context.after->size() : 0);
  const runtime::TimePoint started = runtime::now();
  auto answer = co_await request_command(state.api_url, *jwt,
                                         command_request_body(session.selected_text, joined, context));
  const auto elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(runtime::now() - started).count();
  if (!answer) {
    log::error(log_target, "Command mode API failed after {}ms: {}", elapsed_ms, answer.error());
    if (is_current(state, seq)) report_error(app, answer.error());
    co_return Processed{};
  }
  // A newer session may have taken over during the request. The answer is then discarded before
  // anything is pasted, and the state is left to its new owner.
  if (!is_current(state, seq)) {
    log::info(log_target, "Command mode: stale session canceled after API result");
    co_await close_session(session, false, true);
    co_return Processed{.closed = true};
  }
  co_return Processed{.paste_restores = co_await insert_result(session, services, *answer, elapsed_ms)};
}

}  // namespace

// Takes the session by value, so this coroutine owns it for the whole run. The helpers borrow it
// by reference, which holds because each is awaited here before the next step.
runtime::Task<void> run_command_session(CommandSession session) {
  const platform::AppHandle app = session.app;
  app::AppState& state = app->state<app::AppState>();
  const std::uint64_t seq = session.session_seq;
  Instruction instruction;

  // The order matters: the capture must end before the drain, which then collects the words the
  // service was still working on. Only after that is the instruction complete enough to join.
  co_await record_instruction(session, instruction);
  co_await end_recording(session);
  co_await drain_instruction(session, instruction);
  const std::string joined = join_instruction(app, instruction);

  if (text::trim(joined).empty()) {
    log::warn(log_target, "Command mode: no instruction captured");
    co_await close_session(session, false, true);
    // The message depends on end_if_current, so a session that has been superseded ends silently.
    if (end_if_current(app, seq)) report_error(app, "No instruction heard");
    co_return;
  }
  log::info(log_target, "Command mode: instruction = {}", log::quoted(joined));

  // The state is moved to processing only for the current session, and a refused move counts as
  // stale too. The "processing" event below is therefore sent only once the state really has
  // changed.
  if (!is_current(state, seq) || !enter_processing(state, seq)) {
    log::info(log_target, "Command mode: stale session canceled before processing");
    co_await close_session(session, false, true);
    (void)end_if_current(app, seq);
    co_return;
  }
  emit_text(app, platform::events::command_state, "processing");

  const Processed processed = co_await process_instruction(session, joined);
  if (processed.closed) co_return;
  // The flag is inverted so that either the paste or this call restores the clipboard, not both.
  // The state is released only afterwards, so a new start is refused as already active while the
  // clipboard and the connection are still being settled.
  co_await close_session(session, true, !processed.paste_restores);
  (void)end_if_current(app, seq);
}

}  // namespace quillo::command_mode

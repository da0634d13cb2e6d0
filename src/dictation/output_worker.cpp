/*
 * Turns queued texts into pastes. The task takes one request at a time and runs
 * `process_inject_job` on the blocking pool; the job rejects empty or aborted requests, settles
 * the leading space from the cursor context and the previous paste, pastes, and then reports. The
 * memory of the previous paste lives in the engine's fields, so one request's outcome affects the
 * spacing of the next. Every return from the job goes through `answer`.
 */
#include "dictation/output_worker.hpp"

#include <array>
#include <chrono>
#include <string>
#include <utility>

#include "app/app_state.hpp"
#include "dictation/engine.hpp"
#include "dictation/errors.hpp"
#include "dictation/log_target.hpp"
#include "dictation/session_metrics.hpp"
#include "log/log.hpp"
#include "platform/event_names.hpp"
#include "platform/shell.hpp"
#include "text/text.hpp"

namespace quillo::dictation {

using detail::engine_of;
namespace {

using detail::log_target;
constexpr std::size_t tail_bytes = 50;

// The sender is used up by the send and then cleared, so a second call for the same request does
// nothing. A request without a sender is accepted, and a failed send is ignored.
void answer(InjectionRequest& request, InjectionAck ack) {
  if (request.ack) (void)std::move(*request.ack).send(std::move(ack));
  request.ack.reset();
}

// `s` must not be empty: `back()` on no scalars is undefined. Both callers check first.
char32_t last_scalar(std::string_view s) {
  const auto scalars = text::decode(s);
  return scalars.back();
}

// Tries the evidence from strongest to weakest, and the first that applies decides: the field's
// state, the character before the cursor, the end of the field's text, the last paste, then the
// cursor's position alone.
bool leading_space(const InjectionRequest& request, bool terminal, bool recent,
                   const std::optional<std::pair<std::string, std::string>>& last_text) {
  const auto& c = request.cursor;
  if (c.cursor_field_empty) return false;
  // The paste replaces the selection, so no space is added whatever stands before it.
  if (c.has_selection) return false;
  if (c.char_before_cursor) return needs_space_after(*c.char_before_cursor);
  // A terminal's field tail is passed over. Elsewhere the tail is judged without its trailing
  // whitespace: "done. " is decided by the full stop and asks for a space.
  if (!terminal && c.field_tail) {
    const auto kept = text::trim_end(*c.field_tail);
    if (!kept.empty()) return needs_space_after(last_scalar(kept));
  }
  // The remembered text counts only if it went to the same process recently; otherwise the cursor
  // has probably moved on.
  if (recent && c.context_captured && last_text && last_text->second == request.target_process_name &&
      !last_text->first.empty()) {
    return needs_space_after(last_scalar(last_text->first));
  }
  // No preceding character is known. A space is added only outside terminals, when the context was
  // captured and puts the cursor past the field's start.
  return !terminal && c.context_captured && !c.cursor_at_field_start;
}

// Removes spaces only, so a dictated line break survives and is pasted. For "  ab " the first kept
// index is 2 and the last is 3, giving the two bytes "ab".
std::string_view trim_spaces(std::string_view s) {
  const auto first = s.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// The last 50 bytes of `s`, moved back to the start of the character they begin in.
std::string tail_of(const std::string& s) {
  if (s.size() <= tail_bytes) return s;
  // With 60 bytes the cut falls at 10; if byte 10 is inside a character that starts at 9, the
  // result starts at 9 and is 51 bytes long. Cutting inside it would leave broken UTF-8 for
  // `last_scalar` to decode.
  std::size_t start = s.size() - tail_bytes;
  while (start > 0 && !text::is_char_boundary(s, start)) --start;
  return s.substr(start);
}

json::OrderedJson ms_or_null(std::optional<runtime::TimePoint> from, std::optional<runtime::TimePoint> to) {
  const auto ms = elapsed_ms(from, to);
  return ms ? json::OrderedJson(*ms) : json::OrderedJson(nullptr);
}

}  // namespace

// Blanks, opening brackets, opening or straight quotes, hyphens, dashes and the slash join
// directly to the next word. Any other character asks for a space, closing brackets and full stops
// included.
bool needs_space_after(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\r':
    case U' ':
    case U'"':
    case U'\'':
    case U'(':
    case U'-':
    case U'/':
    case U'[':
    case U'{':
    case U'\u2013':
    case U'\u2014':
    case U'\u2018':
    case U'\u201C':
      return false;
    default:
      return true;
  }
}

void process_inject_job(const OutputServices& services, InjectionRequest request) {
  auto& state = services.state;
  if (request.text.empty()) return answer(request, {"empty text", 0, false});
  const bool aborted_id = engine_of(state).aborted_session_id.with(
      [&](const std::optional<std::string>& id) { return id && *id == request.session_id; });
  // The mark for one session and the general abort flag both stop the job. They are checked once,
  // before the paste, so an abort that arrives later does not stop it.
  if (aborted_id || engine_of(state).abort_requested.load()) return answer(request, {"aborted", 0, false});

  const bool terminal = injection::is_terminal_process(request.target_process_name);
  // How long after the last insertion into the same application the next one counts as recent.
  const auto recent_span =
      terminal ? std::chrono::duration<double>(30.0) : std::chrono::duration<double>(12.0);
  // Within this function only a successful paste stores this again, so a failed or blank text does
  // not count as a recent insertion for the next request.
  const auto last = engine_of(state).last_injection.take();
  const auto now = runtime::now();
  // A gap of 20 seconds is recent in a terminal (under 30) but not in an editor (12 or more).
  const bool recent = last && last->first == request.target_process_name &&
                      std::chrono::duration<double>(now - last->second) < recent_span;
  const auto last_text = engine_of(state).last_injected_text.get();
  const bool space = leading_space(request, terminal, recent, last_text);
  log::info(log_target, "Spacing: needs_space={}, process={}", space, request.target_process_name);

  const auto trimmed = trim_spaces(request.text);
  if (trimmed.empty()) return answer(request, {"empty after trim", 0, false});
  // Spaces are trimmed before the decided one is added, so " hello " becomes " hello" or "hello",
  // never two leading spaces.
  const std::string final_text = space ? " " + std::string(trimmed) : std::string(trimmed);

  const auto paste_start = runtime::now();
  auto pasted = services.injector.paste(final_text);
  const auto paste_end = runtime::now();
  const auto duration_ms = elapsed_ms(paste_start, paste_end).value_or(0);
  if (!pasted) {
    report_error(services.emit, "Text injection failed: " + pasted.error(),
                 ErrorLine{log_target, "Inject failed: " + pasted.error()});
    return answer(request, {pasted.error(), duration_ms, false});
  }

  // A figure with a missing end is null, not 0. With stop at 0 ms, forced endpoint at 20, final at
  // 300, handoff at 450 and a paste from 500 to 560, the figures are 20, 280, 150, 60 and 560; the
  // 50 ms between handoff and paste show only in the total.
  json::OrderedJson latency = json::OrderedJson::object();
  latency["stopToFeMs"] = ms_or_null(request.stopped_at, request.force_endpoint_at);
  latency["feToFinalMs"] = ms_or_null(request.force_endpoint_at, request.final_at);
  latency["pipelineMs"] = ms_or_null(request.final_at, request.handoff_at);
  latency["injectDurationMs"] = duration_ms;
  latency["totalMs"] = ms_or_null(request.stopped_at, paste_end);
  log::info(log_target, "session-latency: {}", json::dump_compact(latency));
  services.emit(platform::events::session_latency, latency);

  // Stored before the answer goes out, so whoever waits for the answer finds the new values in
  // place. The text is kept with its process, since it says nothing about another application's
  // field.
  engine_of(state).last_injection.set(std::pair(request.target_process_name, runtime::now()));
  engine_of(state).last_injected_text.set(std::pair(tail_of(final_text), request.target_process_name));
  answer(request, {std::nullopt, duration_ms, true, std::string(injection::paste_keys_name(*pasted))});
}

runtime::Task<void> dictation_output_task(platform::AppHandle app,
                                          runtime::Receiver<InjectionRequest> queue) {
  while (auto request = co_await queue.recv()) {
    // The paste waits for the clipboard and the keys (50 ms and more): on the blocking pool, one
    // job at a time, so the insertions keep their order. The job owns all it uses: a task ended
    // while it waits leaves the job running to its end.
    auto job = [app, injector = injection::injector(), job_request = std::move(*request)]() mutable {
      // The sender refers to the job's own `app`, which outlives `services`. The job is `mutable`
      // because the request is moved out of it, so it can run only once.
      const OutputServices services{
          app->state<app::AppState>(), *injector,
          [&app](std::string_view event, const json::OrderedJson& p) { (void)app->emit_json(event, p); }};
      try {
        process_inject_job(services, std::move(job_request));
      } catch (...) {
        // The request, and with it the answer's sender, was moved into the job and is gone: the
        // session sees its acknowledgement channel dropped.
        log::error(log_target, "process_inject_job panicked: {}", "the job threw an exception");
      }
    };
    co_await app->runtime().spawn_blocking(std::move(job));
  }
}

}  // namespace quillo::dictation

// The background session after the stop: transcript collection, the local passes, scoring and
// the route to the web service's correction.
#include <fmt/core.h>
#include <fmt/format.h>

#include "dictation/bg_session.hpp"
#include "dictation/bg_session_parts.hpp"
#include "dictation/dictation.hpp"
#include "dictation/engine.hpp"
#include "dictation/errors.hpp"
#include "dictation/server_correction.hpp"
#include "dictation/user_data_passes.hpp"
#include "formatting/transcript.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "platform/event_names.hpp"
#include "platform/shell.hpp"
#include "runtime/waits.hpp"
#include "spoken_commands/spoken_commands.hpp"
#include "text/text.hpp"

namespace quillo::dictation {

using detail::log_target;
using runtime::Unit;
using stt::SttEvent;

namespace {

// A text as the log lines show it: each line break as "\n".
std::string shown(std::string_view text) {
  // The reserve is a lower bound, since each line break grows by one byte: three bytes with a
  // break in the middle become four.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// A failed send is ignored on purpose of the signature: the events only inform the pages, and the
// dictation goes on without them.
void emit(const platform::AppHandle& app, std::string_view event, const json::OrderedJson& payload) {
  [[maybe_unused]] auto sent = app->emit_json(event, payload);
}

// Completes at the deadline; never without one (the wait is then only ever cancelled).
runtime::Task<Unit> until(std::optional<runtime::TimePoint> deadline) {
  if (deadline) {
    co_await runtime::sleep_until(*deadline);
    co_return Unit{};
  }
  // The sending half is kept in this frame for as long as the wait lasts, so the wait is not ended
  // by its sender going away.
  auto [never_sent, never] = runtime::signal();
  [[maybe_unused]] auto nothing = co_await never.wait();
  co_return Unit{};
}

// No deadline counts as not due, and the exact instant counts as due. The handlers draw the line
// at the same place, returning early only while `now` is before the deadline.
bool is_due(const std::optional<runtime::TimePoint>& deadline) {
  return deadline && runtime::now() >= *deadline;
}

std::string corrections_list(const std::vector<formatting::HomophoneCorrection>& corrections) {
  std::vector<std::string> items;
  for (const auto& c : corrections)
    items.push_back(fmt::format("({}, {})", log::quoted(c.original), log::quoted(c.replacement)));
  return fmt::format("[{}]", fmt::join(items, ", "));
}

}  // namespace

namespace {

// The turns of one dictation as the speech events bring them: an unformatted final waits up to
// `format_wait` for its formatted form, a final already handed on (by its key) is not handed on
// again, and after the force-endpoint the end debounce decides when collection may stop early.
// Each handler answers the collection's result when it ends, none while it goes on.
class TurnCollector {
 public:
  // Keeps a reference to `collection`, which must outlive the collector.
  TurnCollector(platform::AppHandle app, std::shared_ptr<std::atomic<bool>> force_endpoint_sent,
                std::string language, TranscriptCollection& collection)
      : app_(std::move(app)),
        force_endpoint_sent_(std::move(force_endpoint_sent)),
        language_(std::move(language)),
        collection_(collection) {}

  // Set exactly while a turn is held in `pending_`, as long as collection goes on. The collecting
  // loop reads it to know how long it may wait.
  std::optional<runtime::TimePoint> format_deadline;
  // Empty until a turn is completed after the force-endpoint; from then on it is only moved later,
  // never cleared.
  std::optional<runtime::TimePoint> debounce_deadline;

  // The formatted version did not come in time, so the unformatted text is handed on instead.
  void on_format_deadline(runtime::TimePoint now) {
    // A deadline result may be stale: the Final it waited for came in the same turn.
    if (!format_deadline || now < *format_deadline || !pending_) return;
    format_deadline.reset();
    Pending turn = std::move(*pending_);
    pending_.reset();
    // Remembering the key keeps a late formatted version out. With the unformatted turn at 1000 ms
    // it is handed on at 1300; a final with the same key at 1350 is then recognised as a repeat
    // and the text is not added twice.
    last_key_ = spoken_commands::final_turn_key(turn.text);
    hand_on(turn.text, turn.language_code, std::move(turn.turn));
    restart_debounce();
  }

  // A turn still waiting for its formatted version is handed on before the end, or its words would
  // be lost. Ending here can mean that the closing figures are never read, so the billed duration
  // may stay empty.
  std::optional<CollectionResult> on_debounce_deadline(runtime::TimePoint now) {
    if (!debounce_deadline || now < *debounce_deadline) return std::nullopt;
    flush();
    log::info(log_target, "Post-FE debounce expired \u2014 returning early (skipping Termination wait)");
    return CollectionResult::ended;
  }

  std::optional<CollectionResult> on_event(std::optional<SttEvent>& event, runtime::TimePoint now) {
    // The event channel closed without a closing event. What was collected is kept: the session
    // still uses the text, whatever this result says.
    if (!event) {
      flush();
      return CollectionResult::error;
    }
    if (auto* partial = event->get_if<SttEvent::Partial>()) {
      if (!partial->text.empty())
        emit(app_, platform::events::transcript_partial, json::OrderedJson(partial->text));
    } else if (auto* unformatted = event->get_if<SttEvent::UnformattedFinal>()) {
      // An empty turn leaves a turn already held, and its deadline, untouched.
      if (unformatted->text.empty()) return std::nullopt;
      pending_ = Pending{std::move(unformatted->text), std::move(unformatted->language_code),
                         std::move(unformatted->meta)};
      // Counted from the moment the event is handled: one handled at 1000 ms waits until 1300.
      format_deadline = now + format_wait;
    } else if (auto* final = event->get_if<SttEvent::Final>()) {
      on_final(*final);
    } else if (auto* error = event->get_if<SttEvent::Error>()) {
      return on_error(*error);
    } else if (auto* meta = event->get_if<SttEvent::SessionMeta>()) {
      on_session_meta(*meta);
      flush();
      return CollectionResult::ended;
    } else {  // SessionEnd
      flush();
      return CollectionResult::ended;
    }
    return std::nullopt;
  }

 private:
  struct Pending {
    std::string text;
    std::optional<std::string> language_code;
    stt::TurnMeta turn;
  };

  void on_final(SttEvent::Final& final) {
    // The final replaces the held turn. Turn and deadline go together; a held turn left behind
    // would be handed on a second time when its deadline came.
    pending_.reset();
    format_deadline.reset();
    if (final.text.empty()) return;
    std::string key = spoken_commands::final_turn_key(final.text);
    // Compared with the previous turn only: keys A, A give one turn, but A, B, A give three. The
    // first turn always passes, as `last_key_` is still empty.
    if (key != last_key_) {
      if (final.language_code) {
        // The first code stays: with "en" and then "de" it remains "en". A turn handed on by its
        // deadline or by a flush does not set it.
        collection_.detected_language.with([&](std::optional<std::string>& detected) {
          if (!detected) detected = final.language_code;
        });
      }
      hand_on(final.text, final.language_code, std::move(final.meta));
    }
    last_key_ = std::move(key);
    // A repeat restarts the quiet period as well, since it shows that the service is still
    // sending.
    restart_debounce();
  }

  // The held turn is flushed first, so an error does not cost the words already received.
  CollectionResult on_error(const SttEvent::Error& error) {
    flush();
    log::error(log_target, "STT error: {}", error.message);
    // The rate limit is recognised by the message text, in any letter case. It is not reported
    // here, because the end of the session reports it after holding the slot; the other errors are
    // reported at once.
    if (text::to_lower(error.message).find("concurrent sessions") != std::string::npos) {
      return CollectionResult::rate_limit;
    }
    report_error(app_, "Dictation error");
    return CollectionResult::error;
  }

  void on_session_meta(const SttEvent::SessionMeta& meta) {
    if (meta.session_duration_ms) {
      log::info(log_target, "AAI session duration: {}ms ({:.1f}s)", *meta.session_duration_ms,
                static_cast<double>(*meta.session_duration_ms) / 1000.0);
    }
    if (meta.audio_duration_ms) {
      log::info(log_target, "AAI audio duration: {}ms ({:.1f}s)", *meta.audio_duration_ms,
                static_cast<double>(*meta.audio_duration_ms) / 1000.0);
    }
    // The session duration goes before the audio duration: with 12500 and 11800 ms, 12500 is kept.
    // With neither figure the value is empty and the usage report falls back on measured time.
    collection_.billed_duration_ms.set(meta.session_duration_ms ? meta.session_duration_ms
                                                                : meta.audio_duration_ms);
  }

  // The one way into the collection, so the turn list used for scoring and the text grow together.
  // It does not check for repeats; that is up to the callers.
  void hand_on(const std::string& text, const std::optional<std::string>& code, stt::TurnMeta turn) {
    collection_.turns.with([&](std::vector<stt::TurnMeta>& turns) { turns.push_back(std::move(turn)); });
    handle_final_transcript(app_, text, language_, code, collection_.final_text, collection_.text_state);
  }

  // Leaves `format_deadline` and `last_key_` as they are, which is fine only because each caller
  // ends collection right after it.
  void flush() {
    if (!pending_) return;
    Pending turn = std::move(*pending_);
    pending_.reset();
    hand_on(turn.text, turn.language_code, std::move(turn.turn));
  }

  // Does nothing before the force-endpoint, so a pause in mid-dictation never ends collection.
  // Afterwards each completed turn moves the end: finals at 0 and 30 ms give a deadline of 50,
  // then 80.
  void restart_debounce() {
    if (force_endpoint_sent_ && force_endpoint_sent_->load())
      debounce_deadline = runtime::now() + end_debounce;
  }

  platform::AppHandle app_;
  std::shared_ptr<std::atomic<bool>> force_endpoint_sent_;
  std::string language_;
  TranscriptCollection& collection_;
  std::optional<Pending> pending_;
  // Key of the last turn that came as a non-empty final or was handed on by its deadline; used to
  // spot repeats.
  std::optional<std::string> last_key_;
};

}  // namespace

// Sets no overall limit of its own: without a closing event, an error or the quiet period it would
// wait on, and `transcribe` bounds it with its 5 s. `events` and `collection` are references and
// must outlive the task.
runtime::Task<CollectionResult> process_transcripts(platform::AppHandle app,
                                                    runtime::Receiver<SttEvent>& events,
                                                    std::shared_ptr<std::atomic<bool>> force_endpoint_sent,
                                                    std::string language, TranscriptCollection& collection,
                                                    runtime::RandomSource random) {
  TurnCollector turns(app, std::move(force_endpoint_sent), std::move(language), collection);
  // The order of the branches fixes the indexes tested below: 0 event, 1 format deadline, 2
  // debounce deadline. The waits are made by functions that read the collector's fields, so a
  // newly made wait uses the deadline as it stands then.
  runtime::Select<std::optional<SttEvent>, Unit, Unit> select(
      std::move(random), [&events] { return events.recv(); },
      [&turns] { return until(turns.format_deadline); }, [&turns] { return until(turns.debounce_deadline); });
  // Whether the select may keep an event it received while a deadline was chosen.
  bool event_may_be_held = false;
  for (;;) {
    if (!event_may_be_held) {
      // Without a deadline only an event can end the wait, and with one not yet due a queued
      // event is what the select would give: either way the events are read directly, without
      // arming deadline waits only to cancel them again.
      std::optional<std::optional<SttEvent>> direct;
      if (!turns.format_deadline && !turns.debounce_deadline) {
        direct.emplace(co_await events.recv());
      } else if (!is_due(turns.format_deadline) && !is_due(turns.debounce_deadline)) {
        // An empty answer here cannot tell "nothing queued" from "closed", so it is not treated as
        // an event; the select below then waits and reports a closed channel through its own
        // receive.
        if (auto queued = events.try_recv()) direct.emplace(std::move(queued));
      }
      if (direct) {
        if (auto ended = turns.on_event(*direct, runtime::now())) co_return *ended;
        continue;
      }
    }
    auto ready = co_await select.next();
    // After a deadline was chosen the next round must go through the select again. Reading the
    // channel directly could let a later event overtake one the select still holds.
    event_may_be_held = ready.index() != 0;
    // Read after the wait, so the handlers judge their deadlines by the present time and can
    // ignore a deadline that has been moved or cleared.
    const runtime::TimePoint now = runtime::now();
    std::optional<CollectionResult> ended;
    if (ready.index() == 1) {
      turns.on_format_deadline(now);
    } else if (ready.index() == 2) {
      ended = turns.on_debounce_deadline(now);
    } else {
      ended = turns.on_event(std::get<0>(ready), now);
    }
    if (ended) co_return *ended;
  }
}

LocalPassResult run_local_passes(app::AppState& state, std::string_view input, bool english, bool fillers,
                                 const std::vector<std::string>& email_addresses,
                                 std::optional<formatting::StylePreset> style_preset) {
  // The callbacks refer to `state` and are only used by the `format_transcript` call below, within
  // this function; they must not be kept beyond it.
  const formatting::TranscriptPasses passes{
      .remove_fillers = fillers,
      .english = english,
      .vocabulary =
          [&state](std::string_view text) {
            // The pass runs inside the account's read callback and gets the vocabulary by
            // reference, so only the result may leave it.
            return state.account.read_vocabulary(
                [&](const formatting::Vocabulary& vocabulary) { return vocabulary_pass(vocabulary, text); });
          },
      .casing_terms = state.account.vocabulary().terms,
      .known_emails = email_addresses,
      .snippets =
          [&state](std::string_view text) {
            return state.account.read_snippets(
                [&](const formatting::SnippetSet& snippets) { return snippet_pass(snippets, text); });
          },
      .style = style_preset,
      .on_step =
          [](formatting::TranscriptStep step, std::string_view before, std::string_view after) {
            // Steps that changed nothing are not logged, and of the others only voice commands and
            // lists are.
            if (before == after) return;
            if (step == formatting::TranscriptStep::voice_commands)
              log::info(log_target, "Voice shortcuts: '{}' \u2192 '{}'", shown(before), shown(after));
            if (step == formatting::TranscriptStep::list)
              log::info(log_target, "Auto-lists: '{}' \u2192 '{}'", shown(before), shown(after));
          },
  };
  formatting::FormattedTranscript formatted = formatting::format_transcript(input, passes);
  return LocalPassResult{std::move(formatted.text), std::move(formatted.vocabulary_corrections)};
}

namespace {

// The complexity score of the pass output, logged when it says anything and sent as
// `complexity-score`; a score of 7 or more routes the text to the web service.
formatting::ComplexityScore score_text(const platform::AppHandle& app, const std::string& pass_output,
                                       const std::vector<stt::TurnMeta>& turns) {
  formatting::ComplexityScore complexity = formatting::score_complexity(pass_output, turns);
  // `settle_final_text` applies the same threshold for the actual route; change both together or
  // the event and the log will disagree with what is done.
  const bool route_llm = complexity.score >= 7;
  if (complexity.score != 0 || !complexity.reasons.empty()) {
    log::info(log_target, "Complexity score: {} (route_llm={}) reasons=[{}] turns={} text_len={}",
              complexity.score, route_llm, fmt::join(complexity.reasons, ", "), turns.size(),
              pass_output.size());
  }
  // Sent for a score of 0 as well, when the log line is left out.
  json::OrderedJson scored = json::OrderedJson::object();
  scored["score"] = complexity.score;
  scored["would_route_llm"] = route_llm;
  scored["reasons"] = complexity.reasons;
  scored["turns"] = turns.size();
  emit(app, platform::events::complexity_score, scored);
  return complexity;
}

// The text after the ambiguous words the neighbours settle, and those left for the web service.
struct LocalText {
  std::string text;
  std::vector<formatting::CorrectionCandidate> unresolved;
};

// Ambiguous words, for English with the speech service's words: settled locally where the
// neighbours decide every one of them; `ambiguity-score` tells how it went.
LocalText settle_ambiguity(const platform::AppHandle& app, const std::string& pass_output, bool english,
                           const std::vector<stt::TurnMeta>& turns, const std::vector<std::string>& terms) {
  // The words of all turns in the order they were spoken, each with the confidence the service
  // gave it.
  std::vector<formatting::SpeechWord> words;
  for (const stt::TurnMeta& turn : turns) {
    for (const stt::AaiWord& word : turn.words) words.push_back({word.text, word.confidence});
  }
  formatting::AmbiguityReport ambiguity;
  // Otherwise the report stays at its defaults, the text passes unchanged and the event still goes
  // out with no candidates.
  if (english && !words.empty())
    ambiguity = formatting::collect_ambiguity_candidates(pass_output, words, terms);
  LocalText local{pass_output, {}};
  std::size_t kept_corrections = 0;
  if (!ambiguity.candidates.empty()) {
    formatting::HomophoneOutcome outcome = formatting::fix_homophones(pass_output, ambiguity.candidates);
    if (!outcome.corrections.empty()) {
      log::info(log_target, "Tier 1 corrections: {}", corrections_list(outcome.corrections));
    }
    // All or nothing: with three candidates of which two are settled, the two corrections are
    // dropped, the text stays as it was and `resolvedLocally` is 0. Only the unresolved word goes
    // on to the web service. The corrections logged above may therefore not be in the text.
    if (outcome.unresolved.empty()) {
      local.text = std::move(outcome.text);
      kept_corrections = outcome.corrections.size();
    } else {
      local.unresolved = std::move(outcome.unresolved);
    }
  }
  json::OrderedJson payload = json::OrderedJson::object();
  payload["score"] = ambiguity.score;
  payload["candidateCount"] = ambiguity.candidates.size();
  payload["resolvedLocally"] = kept_corrections;
  payload["unresolved"] = local.unresolved.size();
  emit(app, platform::events::ambiguity_score, payload);
  return local;
}

// The web service's correction within its time limit; `format-result` tells the outcome, and
// `settled` takes the corrected text when there is one.
runtime::Task<void> correct_on_server(platform::AppHandle app, CorrectionRequest request, bool route_llm,
                                      SettledText& settled) {
  // Copied out because the request is moved into the call below, while these values are still
  // needed for the log and the event.
  const std::string local_text = request.text;
  const bool had_candidates = !request.candidates.empty();
  const std::int32_t score = request.score;
  auto outcome = co_await server_format_timeout(std::move(request));
  json::OrderedJson result = json::OrderedJson::object();
  // The outer value is missing on a time-out, the inner one when the service failed. In both cases
  // `settled` is not touched, so the local text the caller put there stands.
  if (!outcome) {
    log::warn(log_target, "LLM process timed out (3000ms), using deterministic");
    result["source"] = "deterministic";
    result["reason"] = "timeout";
  } else if (!*outcome) {
    log::warn(log_target, "LLM process failed (using deterministic): {}", outcome->error());
    result["source"] = "deterministic";
    result["reason"] = "error";
    result["error"] = outcome->error();
  } else {
    log::info(log_target, "LLM process succeeded: '{}' \u2192 '{}'", shown(local_text), shown(**outcome));
    // The score decides the label: a text sent for its score is "llm" even if it had unresolved
    // words too.
    settled.source = route_llm ? "llm" : "llm-correction";
    settled.text = std::move(**outcome);
    result["source"] = settled.source;
    result["score"] = score;
    result["hadCandidates"] = had_candidates;
  }
  emit(app, platform::events::format_result, result);
}

}  // namespace

runtime::Task<SettledText> settle_final_text(platform::AppHandle app, std::string pass_output, bool english,
                                             std::vector<stt::TurnMeta> turns,
                                             context::DictationContext context, std::string window_title) {
  app::AppState& state = detail::state_of(app);
  const formatting::ComplexityScore complexity = score_text(app, pass_output, turns);
  const bool route_llm = complexity.score >= 7;
  LocalText local = settle_ambiguity(app, pass_output, english, turns, state.account.vocabulary().terms);

  // Route: the web service when the score asks for it, or for unresolved words with enough to go
  // on (a context of 12 or more characters, or three words).
  const context::CursorContext& cursor = context.cursor;
  // The field's tail is used only when there is no text before the cursor at all; an empty but
  // present text still takes precedence and then gives no context.
  const std::optional<std::string> context_text =
      cursor.text_before_cursor ? cursor.text_before_cursor : cursor.field_tail;
  // Measured after trimming: "Dear Ms Lee," has exactly 12 and is enough, while "Hi Anna,"
  // followed by spaces counts as 8. The size is in bytes, so an accented letter in UTF-8 counts
  // more than once.
  const bool has_context = context_text && text::trim(*context_text).size() >= 12;
  const std::size_t word_count = text::split_whitespace(local.text).size();
  if (!local.unresolved.empty() && !has_context && word_count < 3) {
    log::info(log_target,
              "Skipping LLM correction for ultra-short no-context dictation (\u22642 words): unresolved={} "
              "text='{}'",
              local.unresolved.size(), shown(local.text));
  }
  // A score of 7 is enough alone. With a score of 2, one unresolved word and no context, "their
  // car" stays local, while "is their car" with its three words is sent.
  const bool ask = route_llm || (!local.unresolved.empty() && (has_context || word_count >= 3));
  // Filled with the local result first, so each way the correction can fall through ends with
  // usable text.
  SettledText settled;
  settled.text = local.text;
  settled.score = complexity.score;
  settled.reasons = complexity.reasons;
  // When nobody is signed in the local text is kept, and no `format-result` is sent.
  const std::optional<std::string> jwt = ask ? state.account.jwt() : std::nullopt;
  if (ask && jwt) {
    CorrectionRequest request{
        .api_url = state.api_url,
        .access_token = *jwt,
        .text = local.text,
        .score = complexity.score,
        .reasons = complexity.reasons,
        .candidates = std::move(local.unresolved),
        .preceding_text = context_text,
        .window_title = window_title.empty() ? std::nullopt : std::optional<std::string>(window_title),
        .app_name = context.app_name,
    };
    co_await correct_on_server(app, std::move(request), route_llm, settled);
  }
  // Counted after the correction, so the usage report and the completion event give the words of
  // the text that is really inserted.
  settled.word_count = static_cast<std::uint32_t>(text::split_whitespace(settled.text).size());
  co_return settled;
}

namespace detail {

runtime::Task<TranscribedSession> transcribe(platform::AppHandle app, DictationSession& session,
                                             const std::string& window_title, StreamedSession& run,
                                             runtime::RandomSource random) {
  app::AppState& state = state_of(app);
  stt::SttConnection& connection = *run.connection;
  TranscribedSession out;
  // Shared with the returned session, because the end of the session still reads the turns and the
  // billed duration from it.
  out.collection = std::make_shared<TranscriptCollection>();
  TranscriptCollection& collection = *out.collection;

  {
    // The second branch ends the wait when both connection tasks are gone. `out.result` then stays
    // `none`, as after a time-out, and the text handed on until then is still used.
    runtime::Select<CollectionResult, Unit> collect(
        random,
        [&] {
          return process_transcripts(app, connection.event_rx, connection.force_endpoint_sent,
                                     session.language, collection, random);
        },
        [&] {
          return runtime::as_unit(runtime::join_both(connection.sender_task, connection.receiver_task));
        });
    // The limit as a time-out rather than a third branch: a branch that loses is cancelled, and
    // the sleep would lose in nearly every dictation.
    auto ready = co_await runtime::timeout(transcript_limit, collect.next());
    if (!ready) {
      log::warn(log_target, "{} Transcript timeout ({}s) hit", run.prefix, transcript_limit.count());
    } else if (ready->index() == 0) {
      log::info(log_target, "{} process_transcripts returned", run.prefix);
      out.result = std::get<0>(*ready);
    } else {
      log::info(log_target, "{} WS tasks finished before transcripts (error or early close)", run.prefix);
    }
  }

  // Both points are optional: one that was never signalled stays empty and only leaves a gap in
  // the figures.
  out.force_endpoint_at = connection.force_endpoint_instant.try_take();
  out.final_at = connection.endpoint_final_signal.try_take();
  // Checked after collection, since the user may abort while it runs. From here the flag skips the
  // local passes and the correction, and later the hand-off.
  out.aborted = is_session_aborted(state, session.session_id);
  if (out.aborted) log::info(log_target, "{} Aborted during processing", run.prefix);
  // Taken after collection, so it includes the wait for the transcript and not just the speaking
  // time.
  out.elapsed_seconds = std::chrono::duration<double>(runtime::now() - session.capture_started_at).count();
  const std::string collected = collection.final_text.get();
  const std::optional<std::string> detected = collection.detected_language.get();

  const bool english =
      formatting::is_english(session.language, detected, formatting::UnreportedLanguage::english);
  // Follows the language setting alone, not the detected language: a session set to anything but
  // "en" keeps its fillers even where `english` is true.
  const bool fillers = session.language == "en";
  std::string pass_output = collected;
  if (!collected.empty() && !out.aborted) {
    LocalPassResult passes = run_local_passes(state, collected, english, fillers,
                                              session.context.email_addresses, session.style_preset);
    pass_output = std::move(passes.text);
    out.vocab_corrections = std::move(passes.vocab_corrections);
  }
  log::info(log_target, "Pipeline output: '{}'", shown(pass_output));

  // The passes can leave nothing of a non-empty transcript, and `settle_final_text` expects text,
  // so this is tested again after them. The source then stays "deterministic" and the score 0.
  if (pass_output.empty() || out.aborted) {
    out.settled.text = std::move(pass_output);
    out.settled.word_count = static_cast<std::uint32_t>(text::split_whitespace(out.settled.text).size());
  } else {
    out.settled = co_await settle_final_text(app, std::move(pass_output), english, collection.turns.get(),
                                             session.context, window_title);
  }
  co_return out;
}

}  // namespace detail
}  // namespace quillo::dictation

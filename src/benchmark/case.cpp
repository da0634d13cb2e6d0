// One benchmark case from its permit to its result record: the speech run, the local passes in
// the dictation's order (without fillers, numbers and homophones), the route, the optional
// web-service formatter, the scores and the console lines.
#include <optional>

#include <fmt/core.h>

#include "account/responses.hpp"
#include "benchmark/benchmark.hpp"
#include "formatting/formatting.hpp"
#include "formatting/transcript.hpp"
#include "json/json.hpp"
#include "net/api.hpp"
#include "net/net.hpp"
#include "text/text.hpp"

namespace quillo::benchmark {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t detail_limit = 100;  // bytes of the Expected / STT out / Pipeline lines

// A case without a language is English; no case carries a reported language.
bool is_english(std::string_view language) {
  return formatting::is_english(language.empty() ? "en" : language, std::nullopt,
                                formatting::UnreportedLanguage::english);
}

// Puts one space between neighbouring turns, so "a" and "b" give "a b". An empty turn keeps its
// separator: "a", "", "b" give two spaces between a and b. An empty list gives an empty string,
// and the pauses play no part.
std::string join_turns(const std::vector<Turn>& turns) {
  std::string out;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    if (i) out += ' ';
    out += turns[i].text;
  }
  return out;
}

std::string cut(std::string_view text) {
  return std::string(text::truncate_at_char_boundary(text, detail_limit));
}

}  // namespace

// Builds the pass settings from the case's own context, formats the text, then scores the
// formatted result rather than the raw transcript. A change to the vocabulary, snippets or style
// can therefore move the score, and with it the route run_case records.
LocalPipeline run_local_pipeline(std::string_view final_text, const TestContext& context,
                                 const std::vector<stt::TurnMeta>& turns) {
  const formatting::Vocabulary vocabulary = formatting::new_vocabulary(context.vocabulary);
  std::vector<formatting::Snippet> snippets;
  for (const auto& s : context.snippets) {
    // The word count comes from the trigger as written: "my home address" counts 3. A disabled
    // snippet is handed on with its flag, not dropped here.
    snippets.push_back({.normalized = formatting::normalize_word(s.trigger),
                        .word_count = text::split_whitespace(s.trigger).size(),
                        .replacement = s.replacement,
                        .enabled = s.enabled});
  }
  formatting::SnippetSet set;
  formatting::build_snippet_set(set, std::move(snippets));

  // Only the exact lower-case names of the two styles that change a text.
  std::optional<formatting::StylePreset> style;
  if (context.style_preset == "casual") style = formatting::StylePreset::casual;
  if (context.style_preset == "minimal") style = formatting::StylePreset::minimal;

  // The lambdas hold vocabulary and set by reference, so both must be complete before this point
  // and outlive the format_transcript call below.
  const formatting::TranscriptPasses passes{
      .remove_fillers = false,
      .english = is_english(context.language),
      .vocabulary = [&](std::string_view t) { return formatting::vocabulary_pass(vocabulary, t); },
      .casing_terms = context.vocabulary,
      .known_emails = context.known_emails,
      .snippets = [&](std::string_view t) { return formatting::snippet_pass(set, t); },
      .style = style,
      .on_step = {},
  };
  std::string t = formatting::format_transcript(final_text, passes).text;
  auto complexity = formatting::score_complexity(t, turns);
  return {std::move(t), complexity.score, std::move(complexity.reasons)};
}

// Searches the error text for each needle in table order, and the first hit decides. A text
// holding both "expired" and "3007" is thus reported as an expired token, so a new row must stand
// above any broader needle that would also match its errors. The search is case-sensitive, and a
// text without a hit gets the unknown line.
std::string classify_stt_error(std::string_view error) {
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {"concurrent sessions", "ERROR_CONCURRENT: Too many concurrent AAI sessions"},
      {"Signature has expired", "ERROR_TOKEN_EXPIRED: AAI token expired mid-batch"},
      {"expired", "ERROR_TOKEN_EXPIRED: AAI token expired mid-batch"},
      {"Audio Transmission Rate", "ERROR_RATE_EXCEEDED: Audio sent faster than real-time (AAI 3007)"},
      {"3007", "ERROR_RATE_EXCEEDED: Audio sent faster than real-time (AAI 3007)"},
      {"connect_streaming", "ERROR_CONNECT: Failed to establish WebSocket connection"},
      {"WebSocket connection failed", "ERROR_CONNECT: Failed to establish WebSocket connection"},
  };
  for (const auto& [needle, line] : table) {
    if (error.find(needle) != std::string_view::npos) return std::string(line);
  }
  return "ERROR_STT: Unknown STT error";
}

// Sends the text with its score and reasons to the formatter and gives back the rewritten text, or
// one line that starts with LLM_TIMEOUT or LLM_ERROR. The caller's own copy of the text is
// untouched, so it can fall back on it.
runtime::Task<std::expected<std::string, std::string>> llm_format(std::string api_url,
                                                                  std::string access_token, std::string text,
                                                                  std::int32_t score,
                                                                  std::vector<std::string> reasons,
                                                                  runtime::Duration limit) {
  runtime::IoGuard io_guard;
  // The lambda captures nothing and takes its arguments by value, so the coroutine frame owns them
  // across the suspension in send. A captured reference or pointer would have to outlive that
  // wait.
  auto exchange =
      [](std::string api_url, std::string access_token, std::string text, std::int32_t score,
         std::vector<std::string> reasons) -> runtime::Task<std::expected<std::string, std::string>> {
    json::OrderedJson body;
    body["reasons"] = reasons;
    body["score"] = score;
    body["text"] = text;
    const net::Api api = net::Api::with_token(std::move(api_url), std::move(access_token));
    auto response = co_await api.send(
        net::ApiRequest::post("/dictation/format").with_auth(net::Auth::bearer).with_json(std::move(body)));
    if (!response) {
      const net::ApiError& error = response.error();
      // An error of another kind is told by its own text; the HTTP line below needs a status and a
      // body excerpt, and shows status 0 if none is set.
      if (error.kind != net::ApiErrorKind::status)
        co_return std::unexpected("Format request failed: " + error.to_string());
      co_return std::unexpected(
          fmt::format("HTTP {}: {}", net::status_text(error.status.value_or(0)), error.body_excerpt()));
    }
    // Reading the answer can fail in two stages, as JSON here and as a format response below; both
    // are reported as a parse failure.
    if (!response->body) co_return std::unexpected("Parse failed: " + response->body.error().to_string());
    auto format = account::read_format_response(*response->body);
    if (!format) co_return std::unexpected("Parse failed: " + format.error());
    // A rejected rewrite counts as an error, so run_case keeps the local text instead of the
    // rewrite.
    if (format->rejected)
      co_return std::unexpected(std::string("LLM output rejected (too many word changes)"));
    co_return std::move(format->result);
  };
  auto call =
      exchange(std::move(api_url), std::move(access_token), std::move(text), score, std::move(reasons));
  // The outcome has two layers: the outer one is empty when the limit ran out, the inner one holds
  // the text or the exchange's error. The outer layer must be tested first.
  auto outcome = co_await runtime::timeout(limit, std::move(call));
  // The figure is fixed text that matches the 2s run_case passes, so the two have to change
  // together.
  if (!outcome) co_return std::unexpected(std::string("LLM_TIMEOUT: 2000ms exceeded"));
  if (!*outcome) co_return std::unexpected("LLM_ERROR: " + outcome->error());
  co_return std::move(**outcome);
}

// Counts characters rather than bytes, so an id with accented letters still lines up. A text of 3
// characters at width 5 gets two spaces; one already at or over the width comes back uncut.
std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  for (std::size_t n = text::char_count(text); n < width; ++n) out += ' ';
  return out;
}

// The position counts from 0 and is printed from 1: position 0 of 120 shows as [  1/120]. An
// errored case returns early because its scores were not filled in.
std::string case_console_lines(const CaseResult& r, std::size_t position, std::size_t total) {
  if (r.error) {
    return fmt::format("[{:>3}/{}] \u2717 {} ERROR: {}\n", position + 1, total, pad_right(r.id, 35),
                       *r.error);
  }
  std::string out =
      fmt::format("[{:>3}/{}] {} {} WER:{:>5.1f}% STT:{:>4}ms pipe:{:>3}\u03bcs score:{:>2} {}\n",
                  position + 1, total, r.text_match ? "\u2713" : "\u2717", pad_right(r.id, 35), r.wer,
                  r.stt_latency_ms, r.pipeline_us, r.score, r.route);
  // A matching case ends with its single line, so a formatter failure noted in its diagnosis shows
  // in the result record but not on the console.
  if (r.text_match) return out;
  for (const auto& d : r.diagnosis) out += fmt::format("       \u2192 {}\n", d);
  out += fmt::format("       Expected: {}\n", cut(r.expected_text));
  out += fmt::format("       STT out:  {}\n", cut(r.stt_output));
  out += fmt::format("       Pipeline: {}\n", cut(r.pipeline_output));
  return out;
}

runtime::Task<CaseResult> run_case(CaseTask task) {
  // The permit lives until the coroutine ends, so the semaphore bounds whole cases, the formatter
  // call included, and not just the audio streaming.
  auto permit = co_await task.semaphore->acquire();
  const TestCase& c = task.test_case;
  CaseResult r{
      .id = c.id, .category = c.category, .description = c.description, .expected_text = c.expected_text};

  const std::filesystem::path recording = *task.recordings / (c.id + ".wav");
  auto stream = stream_case_audio(recording, task.token, c.context.language,
                                  StreamOptions{.console = task.console, .debug = task.debug});
  auto transcript = co_await std::move(stream);
  if (!transcript) {
    r.wer = 100.0;
    r.route = "error";
    // The failure is classified by its own text; the recording it concerns is named beside it.
    r.diagnosis = {classify_stt_error(transcript.error())};
    // The path is added after classification on purpose: a recording called 3007.wav would
    // otherwise make a read error look like a rate error.
    r.error = transcript.error();
    if (r.error->starts_with("Read: ")) *r.error += fmt::format(" [{}]", recording.string());
    if (task.console) task.console->write(case_console_lines(r, task.position, task.total));
    co_return r;
  }

  // The run time's clock: the monotonic clock of a real run, and no time at all on virtual time,
  // where a run's console text is then the same every time.
  const runtime::TimePoint started = runtime::now();
  // The clock started after the speech run and is read again before the formatter call, so
  // pipeline_us covers neither network wait.
  LocalPipeline local = run_local_pipeline(transcript->final_text, c.context, transcript->turns);
  // A score of 6 gives "deterministic" and 7 gives "llm". The route is recorded from the score
  // even when exercise_llm is off and no call is made.
  r.route = local.score >= 7 ? "llm" : "deterministic";
  r.pipeline_us = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(runtime::now() - started).count());

  std::vector<std::string> issues;
  if (task.exercise_llm && local.score >= 7) {
    auto call = llm_format(task.api_url, task.access_token, local.text, local.score, local.reasons, 2s);
    auto formatted = co_await std::move(call);
    if (formatted) {
      local.text = std::move(*formatted);
    } else {
      // A failed call does not set r.error: the case is still scored, on the local text.
      issues.push_back(formatted.error());
    }
  }

  r.stt_output = transcript->stt_text;
  r.pipeline_output = local.text;
  // The match is exact, byte for byte; a differing space or capital fails it.
  r.text_match = r.pipeline_output == c.expected_text;
  const std::string reference = join_turns(c.turns);
  // The error rate compares the spoken turns with the speech output, so formatting does not affect
  // it.
  r.wer = word_error_rate(reference, r.stt_output);
  r.stt_latency_ms = transcript->stt_latency_ms;
  r.score = local.score;
  r.reasons = std::move(local.reasons);
  r.turn_count = transcript->turn_count;
  r.diagnosis = diagnose_case(c.expected_text, r.pipeline_output, reference, r.stt_output, r.score,
                              c.expected_score, r.route, c.expected_route);
  // The formatter issues are appended here because the assignment from diagnose_case above
  // replaces the whole list.
  r.diagnosis.insert(r.diagnosis.end(), issues.begin(), issues.end());
  if (!r.text_match) r.diff_lines = line_diff(c.expected_text, r.pipeline_output);
  if (task.console) task.console->write(case_console_lines(r, task.position, task.total));
  co_return r;
}

}  // namespace quillo::benchmark

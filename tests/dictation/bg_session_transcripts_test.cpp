// Transcript collection on the virtual clock (events fed straight to the loop), the English flag,
// the local passes and the route to the web service's correction against the web double.
#include <gmock/gmock.h>

#include "bg_session_fixture.hpp"
#include "formatting/transcript.hpp"
#include "text/text.hpp"

namespace quillo::dictation::test {
namespace {

using stt::SttEvent;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// One step of a feed: wait, then send the event (none closes the channel), then run the check.
struct Step {
  // Virtual time, slept before the event goes out, so the times of a feed add up from step to
  // step.
  runtime::Duration wait{};
  // An empty event sends nothing and leaves the channel open; such a step only lets time pass
  // before its check.
  std::optional<SttEvent> event;
  std::function<void()> check;
  // Drops the sender after the step's event and before its check, so the loop sees the end of the
  // channel without a closing message.
  bool close = false;
};

// Sets the count alone; the list of words with their confidences stays empty. A test can recognise
// a turn in the collection by giving it its own count.
stt::TurnMeta words(std::uint32_t count) {
  stt::TurnMeta meta;
  meta.word_count = count;
  return meta;
}

struct Played {
  // Stays `none` unless the loop returns, since it is assigned only from the awaited result.
  CollectionResult result = CollectionResult::none;
  runtime::Duration took{};  // from the first step until the loop returned
};

// Hands its outcome back through `played`, as the task itself returns nothing. `events` and
// `collection` are references, so whoever spawns this must keep both alive until the task has been
// joined.
runtime::Task<void> timed_loop(platform::AppHandle app, runtime::Receiver<SttEvent>& events,
                               std::shared_ptr<std::atomic<bool>> force_endpoint_sent, std::string language,
                               TranscriptCollection& collection, std::shared_ptr<Played> played) {
  // Taken inside the task and not by the feeder, so `took` ends when the loop returns, even if the
  // feed still has steps to wait through.
  const runtime::TimePoint began = runtime::now();
  played->result = co_await process_transcripts(app, events, std::move(force_endpoint_sent),
                                                std::move(language), collection);
  played->took = runtime::now() - began;
}

// Runs the loop as a task of its own and feeds it from this coroutine. The receiver lives in this
// frame and is lent to the loop, which is why the join below must come before the return.
runtime::Task<Played> play(platform::AppHandle app, std::vector<Step> steps, bool force_endpoint_sent,
                           std::string language, TranscriptCollection& collection) {
  // With room for 64 events, more than any feed here has, a send need not wait for the loop and
  // the times of the steps stay exact.
  auto [tx, rx] = runtime::channel<SttEvent>(64);
  // Held in an optional so that a step can destroy it in the middle of a feed; a plain local would
  // keep the channel open until the return.
  std::optional<runtime::Sender<SttEvent>> sender(std::move(tx));
  auto played = std::make_shared<Played>();
  auto loop = runtime::Runtime::current()->spawn(
      timed_loop(app, rx, std::make_shared<std::atomic<bool>>(force_endpoint_sent), std::move(language),
                 collection, played));
  for (Step& step : steps) {
    // The wait comes first, so a check sees what the loop did in that time. To look at the effect
    // of an event, put the check in a later step with a wait, as the 300 ms test does.
    co_await runtime::sleep_for(step.wait);
    if (step.event) [[maybe_unused]]
      bool sent = co_await sender->send(std::move(*step.event));
    if (step.close) sender.reset();
    if (step.check) step.check();
  }
  // The sender is still open here unless a step closed it, so the feed itself must bring the loop
  // to its end: by a closing message, an error, a closed channel or the quiet after ForceEndpoint.
  // Otherwise this join keeps waiting.
  [[maybe_unused]] auto ended = co_await loop.join();
  co_return *played;
}

class TranscriptTest : public SessionTest {
 protected:
  // Collects into the fixture's `collection_`, which isn't emptied between calls; a second run in
  // one test needs a collection of its own.
  Played run(std::vector<Step> steps, bool force_endpoint_sent = false, std::string language = "en") {
    return rt_->block_on(
        play(shell_, std::move(steps), force_endpoint_sent, std::move(language), collection_));
  }
  std::size_t turns() { return collection_.turns.get().size(); }
  TranscriptCollection collection_;
};

// The checks stand on either side of the limit: at 299 ms the text is still held, at 301 ms it has
// become a turn. The formatted final also arrives at 301 ms, too late to replace it, and must not
// add a second turn.
TEST_F(TranscriptTest, AnUnformattedFinalWaits300msAndItsLaterFinalIsDropped) {
  const Played played = run({
      {0ms, SttEvent::UnformattedFinal{"hello there", "en", words(2)}},
      {299ms, std::nullopt, [&] { EXPECT_EQ(turns(), 0u); }},
      {2ms, std::nullopt, [&] { EXPECT_EQ(turns(), 1u); }},
      {0ms, SttEvent::Final{"Hello there.", "en", words(2)}},
      {10ms, SttEvent::SessionEnd{}},
  });
  EXPECT_EQ(played.result, CollectionResult::ended);
  EXPECT_EQ(turns(), 1u);
  // Counting the event as well as the turn shows that the late final isn't announced to the
  // interface either.
  EXPECT_EQ(payloads("transcript-final").size(), 1u);
}

// The second final comes 100 ms after the unformatted one and takes its place; the third comes at
// 500 ms and is a turn of its own. The word counts 7, 2 and 3 differ so that the kept turn can be
// told apart.
TEST_F(TranscriptTest, AFormattedFinalWithin300msReplacesTheUnformattedOne) {
  run({
      {0ms, SttEvent::Partial{"hel"}},
      {0ms, SttEvent::Partial{""}},
      {0ms, SttEvent::UnformattedFinal{"hello there", "en", words(7)}},
      {100ms, SttEvent::Final{"Hello there.", "de", words(2)}},
      {400ms, SttEvent::Final{"General Kenobi.", "en", words(3)}},
      {0ms, SttEvent::SessionEnd{}},
  });
  const auto kept = collection_.turns.get();
  ASSERT_EQ(kept.size(), 2u);
  // 2 comes from the formatted final; 7 would mean that the held one had been kept.
  EXPECT_EQ(kept[0].word_count, 2u);
  // Payloads are compared as JSON text, hence the inner quotes. The empty partial produces no
  // event.
  EXPECT_EQ(payloads("transcript-partial"), std::vector<std::string>{"\"hel\""});
  // The held final said "en" before this, but it was replaced and its language went with it. The
  // "en" of the third final comes after "de" and doesn't overwrite it.
  EXPECT_EQ(collection_.detected_language.get(), "de");  // the first one stays
}

// ForceEndpoint counts as sent from the start, so the quiet time runs from the first final. The
// repeat differs only in case, spaces and the full stop: it adds no turn, yet it starts the wait
// again.
TEST_F(TranscriptTest, AfterForceEndpointQuietEndsCollectionAndADuplicateRestartsTheWait) {
  log::Capture logs;
  const Played played = run(
      {
          {0ms, SttEvent::Final{"Hello.", "en", words(1)}},
          {40ms, SttEvent::Final{"  hello ", "en", words(1)}},  // the same turn again
          {40ms, std::nullopt, [&] { EXPECT_EQ(logs.count_containing("Post-FE debounce"), 0u); }},
          {100ms, std::nullopt},
      },
      true);
  EXPECT_EQ(played.result, CollectionResult::ended);
  // The duplicate at 40 ms plus 50 ms of quiet. Without the restart the loop would have ended at
  // 50 ms, and the check at 80 ms would already have found the log line.
  EXPECT_EQ(played.took, 90ms);
  EXPECT_EQ(turns(), 1u);
  EXPECT_EQ(logs.count("Post-FE debounce expired \u2014 returning early (skipping Termination wait)"), 1u);

  // Without ForceEndpoint nothing but the closing message ends it.
  TranscriptCollection other;
  // A separate collection, because `collection_` already holds a "Hello." from the run above.
  const Played waited = rt_->block_on(
      play(shell_, {{0ms, SttEvent::Final{"Hello.", "en", words(1)}}, {500ms, SttEvent::SessionEnd{}}}, false,
           "en", other));
  // Ten times the 50 ms of quiet pass here without ending the loop.
  EXPECT_EQ(waited.took, 500ms);
}

TEST_F(TranscriptTest, HowCollectionEnds) {
  struct Row {
    const char* name;
    // Sent right after an unformatted final that is still within its 300 ms, so each row also
    // tests what becomes of a held turn.
    Step last;
    CollectionResult result;
    std::vector<std::string> errors;
    // Empty when the service gave no figures, which is different from a billed duration of 0.
    std::optional<std::uint64_t> billed;
  };
  // A rate limit and a closed channel leave this event out: the result alone tells the caller
  // about them. Only the other service errors send it from the loop.
  const std::vector<std::string> dictation_error{"\"Dictation error\""};
  const Row rows[] = {
      {"rate limit",
       {0ms, SttEvent::Error{"Too many CONCURRENT Sessions"}},
       CollectionResult::rate_limit,
       {},
       {}},
      {"other error", {0ms, SttEvent::Error{"boom"}}, CollectionResult::error, dictation_error, {}},
      {"closing figures", {0ms, SttEvent::SessionMeta{2000, 2500}}, CollectionResult::ended, {}, 2500},
      {"audio figure only",
       {0ms, SttEvent::SessionMeta{1500, std::nullopt}},
       CollectionResult::ended,
       {},
       1500},
      {"channel ended", {0ms, std::nullopt, nullptr, true}, CollectionResult::error, {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Events pile up in the fixture; without this a row would also count the errors of the rows
    // before it.
    forget_events();
    // New for each row, so that the turn count of 1 and the billed duration can't come from an
    // earlier one.
    TranscriptCollection collection;
    log::Capture logs;
    const Played played =
        rt_->block_on(play(shell_, {{0ms, SttEvent::UnformattedFinal{"held turn", "en", words(2)}}, row.last},
                           false, "en", collection));
    EXPECT_EQ(played.result, row.result);
    // An ending doesn't sit out the 300 ms of the held turn.
    EXPECT_EQ(played.took, 0ms);
    EXPECT_EQ(collection.turns.get().size(), 1u);  // the held turn is handed on first
    EXPECT_EQ(payloads("dictation-error"), row.errors);
    // The session's duration is preferred to the audio's: 2000 and 2500 give 2500. With the audio
    // figure alone, that one is used: 1500.
    EXPECT_EQ(collection.billed_duration_ms.get(), row.billed);
    // The user sees no error event for this case, so the log must keep the service's message, with
    // its capitals as they came.
    if (row.result == CollectionResult::rate_limit) {
      EXPECT_TRUE(logs.contains(log::Level::error, "STT error: Too many CONCURRENT Sessions"));
    }
  }
  // The rows' captures ended with their scopes, so the closing figures are played once more under
  // a new one. Each figure is logged in milliseconds and in seconds with one decimal: 2500 becomes
  // 2.5s.
  log::Capture logs;
  TranscriptCollection collection;
  rt_->block_on(play(shell_, {{0ms, SttEvent::SessionMeta{2000, 2500}}}, false, "en", collection));
  EXPECT_EQ(logs.count("AAI session duration: 2500ms (2.5s)"), 1u);
  EXPECT_EQ(logs.count("AAI audio duration: 2000ms (2.0s)"), 1u);
}

// The setting decides first: "en" passes even when "de" was heard, and "de" fails even when "en"
// was heard. Only "auto" looks at the report.
TEST(EnglishPasses, TheLanguageSettingAndTheDetectedLanguageDecide) {
  using formatting::UnreportedLanguage;
  struct Row {
    const char* name;
    std::string_view language;
    // Empty when the service reported no language, the one case in which the two callers differ.
    std::optional<std::string> reported;
    bool passes;      // the local passes: a missing report counts as English
    bool final_text;  // the final-text event: only a reported "en" counts
  };
  const Row rows[] = {
      {"en whatever was heard", "en", "de", true, true},
      {"auto with no report", "auto", std::nullopt, true, false},
      {"auto heard as en", "auto", "en", true, true},
      {"auto heard as de", "auto", "de", false, false},
      {"another setting", "de", "en", false, false},
      {"the setting is case-sensitive", "EN", std::nullopt, false, false},
  };
  for (const Row& row : rows) {
    // The same inputs are asked twice with a different meaning for a missing report. The answers
    // part only for "auto" with no report: true here, false below.
    EXPECT_EQ(formatting::is_english(row.language, row.reported, UnreportedLanguage::english), row.passes)
        << row.name;
    EXPECT_EQ(formatting::is_english(row.language, row.reported, UnreportedLanguage::other), row.final_text)
        << row.name;
  }
}

// The rows switch the flags separately. With both off, "um" stays and no question mark is added,
// but "5pm" still becomes "5 PM", so that pass depends on neither flag. In the casual style the
// first letter stays small.
TEST_F(SessionTest, TheLocalPassesRunInTheirOrderWithTheirFlags) {
  struct Row {
    const char* input;
    bool english;
    bool fillers;
    std::optional<formatting::StylePreset> style;
    const char* expected;
  };
  formatting::SnippetSet snippets;
  formatting::build_snippet_set(snippets, {formatting::Snippet{"myaddress", 2, "12 Main Street.", true}});
  // `run_local_passes` is given only the state, so the snippets have to be in the account before
  // the first row. The phrase is stored without its space and still matches "my address" in the
  // text.
  state_->account.set_snippets(snippets);
  const Row rows[] = {
      {"\u2014 \u2013 um what is this", true, true, std::nullopt, "What is this?"},
      {"um what is this", false, false, std::nullopt, "um what is this"},
      {"it is at my address", true, false, formatting::StylePreset::casual, "it is at 12 Main Street."},
      {"call me at 5pm", false, false, std::nullopt, "call me at 5 PM"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(run_local_passes(*state_, row.input, row.english, row.fillers, {}, row.style).text,
              row.expected)
        << row.input;
  }
}

class RouteTest : public SessionTest {
 protected:
  // The window title is the same for every call; the test of the request body looks for it.
  // `turns` may be empty, in which case there are no words to doubt.
  SettledText settle(std::string text, std::vector<stt::TurnMeta> turns,
                     context::DictationContext context = {}) {
    return rt_->block_on(settle_final_text(shell_, std::move(text), true, std::move(turns),
                                           std::move(context), "Inbox \u2014 Mail"));
  }
  // One turn whose words all have a low confidence, so that their homophones stay open.
  static std::vector<stt::TurnMeta> unsure(std::string_view text) {
    // A single turn with 0.5 for each word and zero times; the confidence is what matters to the
    // tests here.
    stt::TurnMeta meta;
    for (std::string_view word : text::split_whitespace(text))
      meta.words.push_back({0, 0, std::string(word), 0.5});
    // Kept equal to the list, as it would be in a real turn.
    meta.word_count = static_cast<std::uint32_t>(meta.words.size());
    return {meta};
  }
  // Fills only the text before the cursor; the rest of the context keeps its defaults.
  static context::DictationContext before(std::string text) {
    context::DictationContext context;
    context.cursor.text_before_cursor = std::move(text);
    return context;
  }
};

// Two separate ways lead to the service: a score of at least 7, with the source "llm", or
// unresolved words, with "llm-correction". The second is skipped for a two-word text unless at
// least 12 bytes stand before the cursor.
TEST_F(RouteTest, TheScoreAndTheUnresolvedWordsDecideWhetherTheServiceIsAsked) {
  // Scripted once for the whole table: each of the three asked rows gets this answer, and clearing
  // the requests between rows doesn't take it away.
  web_.script("POST", "/dictation/process", Answer::json(200, R"({"result":"Corrected."})"));
  struct Row {
    const char* name;
    std::string text;
    std::vector<stt::TurnMeta> turns;
    context::DictationContext context;
    bool asked;
    std::string source;
  };
  // Ordinals alone bring this to 6, one short of the service.
  const std::string six = "First we mix. Second we bake. Next, cool. Then, serve.";
  // Fewer ordinals, but "Here's my plan" counts as an intent phrase and lifts the score to 7.
  const std::string seven = "First we mix. Second we bake. Here's my plan";
  // The bytes are counted after trimming: the first context is 15 bytes long but holds 11 letters,
  // the second is 14 long and holds 12. Counted untrimmed, the first would have passed as well.
  const Row rows[] = {
      {"score 6", six, {}, {}, false, "deterministic"},
      {"score 7", seven, {}, {}, true, "llm"},
      {"two unsure words", "there car", unsure("there car"), {}, false, "deterministic"},
      {"two unsure words, 11 bytes before", "there car", unsure("there car"), before("  abcdefghijk \n"),
       false, "deterministic"},
      {"two unsure words, 12 bytes before", "there car", unsure("there car"), before(" abcdefghijkl "), true,
       "llm-correction"},
      {"three unsure words", "I red it", unsure("I red it"), {}, true, "llm-correction"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Needed before each row, so that the count of requests below is that row's alone.
    web_.clear_requests();
    forget_events();
    log::Capture logs;
    const SettledText settled = settle(row.text, row.turns, row.context);
    EXPECT_EQ(web_.requests("POST", "/dictation/process").size(), row.asked ? 1u : 0u);
    EXPECT_EQ(settled.source, row.source);
    // "there car" comes back as it was when nobody is asked: the open words aren't guessed at
    // locally.
    EXPECT_EQ(settled.text, row.asked ? "Corrected." : row.text);
    EXPECT_EQ(payloads("format-result").size(), row.asked ? 1u : 0u);
    // Both scores are announced whichever way the text goes; `format-result` appears only after a
    // request.
    EXPECT_EQ(payloads("complexity-score").size(), 1u);
    EXPECT_EQ(payloads("ambiguity-score").size(), 1u);
    // Logged only where the short text was the reason. The row with score 6 isn't asked either,
    // but has no such line.
    EXPECT_EQ(logs.count_containing("Skipping LLM correction for ultra-short no-context dictation"),
              row.text == "there car" && !row.asked ? 1u : 0u);
  }
  const auto asked = web_.requests("POST", "/dictation/process");
  ASSERT_EQ(asked.size(), 1u);
  // The compiler turns the escape into the dash itself, so the body must carry the character and
  // not a JSON escape.
  EXPECT_THAT(asked[0].body, HasSubstr("\"windowTitle\":\"Inbox \u2014 Mail\""));
}

// Compares whole payloads, so the names, the order of the keys and the number format are all fixed
// by this test.
TEST_F(RouteTest, TheEventsOfAScoredText) {
  web_.script("POST", "/dictation/process", Answer::json(200, R"({"result":"Corrected."})"));
  settle("First we mix. Second we bake. Here's my plan", {});
  EXPECT_EQ(
      payloads("complexity-score"),
      std::vector<std::string>{
          R"({"score":7,"would_route_llm":true,"reasons":["prose_ordinals","intent_phrases"],"turns":0})"});
  // No turns were given, so there are no confidences and no candidates.
  EXPECT_EQ(payloads("ambiguity-score"),
            std::vector<std::string>{R"({"score":0,"candidateCount":0,"resolvedLocally":0,"unresolved":0})"});
  EXPECT_EQ(payloads("format-result"),
            std::vector<std::string>{R"({"source":"llm","score":7,"hadCandidates":false})"});

  // "to much" is unsure too, but its neighbour settles it: one candidate, resolved locally, none
  // left open. So the service isn't asked and the answer scripted above isn't used.
  forget_events();
  const SettledText fixed = settle("to much", unsure("to much"));
  EXPECT_EQ(fixed.text, "too much");
  EXPECT_EQ(payloads("ambiguity-score"),
            std::vector<std::string>{R"({"score":1,"candidateCount":1,"resolvedLocally":1,"unresolved":0})"});
  EXPECT_THAT(payloads("format-result"), IsEmpty());
}

// Whatever goes wrong, the user gets the local text and exactly one `format-result` with the
// reason.
TEST_F(RouteTest, EveryServiceFailureFallsBackToTheLocalText) {
  struct Row {
    const char* name;
    Answer answer;
    // Empty when only the beginning of the payload is compared, because the wording of the error
    // isn't fixed here.
    std::string result;
  };
  const Row rows[] = {
      {"rejected", Answer::json(200, R"({"result":"x","rejected":true})"), ""},
      {"error body", Answer::json(500, R"({"error":"Model overloaded"})"),
       R"({"source":"deterministic","reason":"error","error":"Model overloaded"})"},
      {"3.1 s late", Answer::json(200, R"({"result":"late"})").after(3100ms),
       R"({"source":"deterministic","reason":"timeout"})"},
  };
  const std::string seven = "First we mix. Second we bake. Here's my plan";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    forget_events();
    // Set again in each row, so that each failure is the one the row describes.
    web_.script("POST", "/dictation/process", row.answer);
    const SettledText settled = settle(seven, {});
    // Neither "x" from the rejected answer nor the "late" one may reach the text.
    EXPECT_EQ(settled.text, seven);
    EXPECT_EQ(settled.source, "deterministic");
    const auto results = payloads("format-result");
    ASSERT_EQ(results.size(), 1u);
    if (!row.result.empty()) {
      EXPECT_EQ(results[0], row.result);
    } else {
      EXPECT_THAT(results[0], HasSubstr(R"({"source":"deterministic","reason":"error","error":)"));
    }
  }
  // Signed out meanwhile: nobody is asked, nothing is sent.
  state_->account.replace_jwt(std::nullopt, app::SpeechTokenCache::keep);
  // The failures above did send requests; only those made after the sign-out may count.
  web_.clear_requests();
  forget_events();
  EXPECT_EQ(settle(seven, {}).source, "deterministic");
  EXPECT_TRUE(web_.requests().empty());
  // Unlike a failure, a request that was never made isn't reported.
  EXPECT_THAT(payloads("format-result"), IsEmpty());
}

}  // namespace
}  // namespace quillo::dictation::test

namespace quillo::dictation::test {
namespace {

// A finished and formatted turn as the service sends it. The doubled braces become single ones in
// `fmt`. The text goes in without JSON escaping, so it must hold no quotes or backslashes.
std::string turn_message(std::string_view text, std::string_view language) {
  return fmt::format(
      R"({{"type":"Turn","end_of_turn":true,"turn_is_formatted":true,"transcript":"{}","language_code":"{}"}})",
      text, language);
}

// Runs each session from its start to the log line of the pipeline. The speech double holds its
// Termination back until the client has sent "Terminate", so the closing handshake is part of each
// row but the last.
TEST_F(SessionTest, WholeSessionsAgainstTheSpeechDouble) {
  struct Row {
    const char* name;
    const char* language;
    SpeechScript script;
    std::string pipeline;
    // False when the pipeline's text is empty: then nothing is scored and nothing reaches the
    // output queue. "Um." ends that way because the filler is all there was.
    bool scored;
    std::vector<std::string> errors;
  };
  const std::string termination =
      R"({"type":"Termination","audio_duration_seconds":1,"session_duration_seconds":2})";
  const Row rows[] = {
      {"filler only",
       "en",
       SpeechScript().send_text(turn_message("Um.", "en")).wait_for_text("Terminate").send_text(termination),
       "Pipeline output: ''",
       false,
       {}},
      {"auto heard as German",
       "auto",
       SpeechScript()
           .send_text(turn_message("what is this", "de"))
           .wait_for_text("Terminate")
           .send_text(termination),
       "Pipeline output: 'what is this'",
       true,
       {}},
      {"auto heard as English",
       "auto",
       SpeechScript()
           .send_text(turn_message("what is this", "en"))
           .wait_for_text("Terminate")
           .send_text(termination),
       "Pipeline output: 'what is this?'",
       true,
       {}},
      {"closed mid-stream",
       "en",
       SpeechScript().close(1011, "gone"),
       "Pipeline output: ''",
       false,
       {"\"Dictation error\""}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    forget_events();
    serve_token();
    SessionEnds ends;
    stop_at_first_frame(ends, row.script);
    // Must exist before the session starts, or its first lines would be lost.
    log::Capture logs;
    DictationSession session = make_session(ends);
    session.language = row.language;
    auto handle = start(std::move(session));
    finish(handle);

    // The whole line is compared. "auto" adds the question mark for "en" and leaves the same words
    // alone for "de".
    EXPECT_EQ(logs.count(row.pipeline), 1u);
    EXPECT_EQ(payloads("complexity-score").size(), row.scored ? 1u : 0u);
    // Only a text is handed to the output worker (nobody answers here: the session waits 5 s).
    EXPECT_EQ(queue_->try_recv().has_value(), row.scored);
    EXPECT_EQ(payloads("dictation-error"), row.errors);
    // The permit must come back however the session ended, a connection closed mid-stream
    // included.
    EXPECT_EQ(state_->ws_semaphore->available(), 1u);
  }
}

// The service stops reading after the first frame and says nothing, keeping the connection open
// (it never answers the Close): the transcript limit ends the wait, with its warning only.
TEST_F(SessionTest, TheTranscriptLimitEndsTheWaitOnASilentService) {
  forget_events();
  serve_token();
  SessionEnds ends;
  // With no transcript, no closing message and no closed connection, nothing but the time limit is
  // left to end the wait.
  stop_at_first_frame(ends, SpeechScript().stop_reading());
  log::Capture logs;
  auto handle = start(make_session(ends));
  finish(handle);

  std::vector<std::string> warnings;
  // Searched by substring because the message has a prefix; the exact ending and the level are
  // checked below.
  for (const log::Record& record : logs.records())
    if (record.message.find("Transcript timeout") != std::string::npos) warnings.push_back(record.message);
  ASSERT_THAT(warnings, ::testing::SizeIs(1));
  EXPECT_THAT(warnings[0], ::testing::EndsWith(" Transcript timeout (5s) hit"));
  EXPECT_TRUE(logs.contains(log::Level::warn, warnings[0]));
  // These two lines belong to the other ways out of the wait, so their absence shows that the
  // limit alone ended it.
  EXPECT_EQ(logs.count_containing("process_transcripts returned"), 0u);
  EXPECT_EQ(logs.count_containing("WS tasks finished before transcripts"), 0u);
  // The session still goes through its pipeline, with an empty text, and gives its permit back.
  EXPECT_EQ(logs.count("Pipeline output: ''"), 1u);
  EXPECT_EQ(state_->ws_semaphore->available(), 1u);
}

}  // namespace
}  // namespace quillo::dictation::test

// The background session up to the stop: speech slot, token (cache, refresh on 401), vocabulary,
// URL rate, connection, bridge and the quiet stops, against the web-service and speech doubles.
#include "bg_session_fixture.hpp"

#include <gmock/gmock.h>

#include "account/tokens.hpp"
#include "dictation/supervisor.hpp"
#include "support/account_session_fixture.hpp"
#include "support/dictation_fixture.hpp"

namespace quillo::dictation::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Payloads are compared in their JSON form, hence the quotes inside the strings.
const std::string connection_failed = "\"Connection failed \u2014 please try again\"";
const std::string connection_timed_out = "\"Connection timed out \u2014 please try again\"";

// A rate of 16000 leaves the URL as it is. For other rates each occurrence of `sample_rate=16000`
// is replaced, even inside another parameter's value as in the third row, and a URL without the
// parameter gets none added.
TEST(WsUrlForSampleRate, OnlyOtherRatesRewriteTheParameter) {
  struct Row {
    const char* url;
    std::uint32_t rate;
    const char* expected;
  };
  const Row rows[] = {
      {"wss://s/v3/ws?sample_rate=16000&x=1", 16000, "wss://s/v3/ws?sample_rate=16000&x=1"},
      {"wss://s/v3/ws?sample_rate=16000&x=1", 48000, "wss://s/v3/ws?sample_rate=48000&x=1"},
      {"wss://s/?sample_rate=16000&b=sample_rate=16000", 44100,
       "wss://s/?sample_rate=44100&b=sample_rate=44100"},
      {"wss://s/v3/ws?encoding=pcm", 48000, "wss://s/v3/ws?encoding=pcm"},
  };
  for (const Row& row : rows) EXPECT_EQ(ws_url_for_sample_rate(row.url, row.rate), row.expected) << row.url;
}

TEST_F(SessionTest, APrefetchedTokenIsUsedUpTo29WholeSecondsAndTheCacheEndsEmpty) {
  struct Row {
    runtime::Duration age;
    bool used;
  };
  // The age counts in whole seconds: 29900 ms is 29 and still passes, 30000 ms is 30 and is
  // discarded.
  for (const Row& row : {Row{29900ms, true}, Row{30000ms, false}}) {
    web_.clear_requests();
    // Scripted for both rows, so a wrongly discarded cached token shows up as a request and as
    // `tok-fresh` in the URL, not as a failed session.
    serve_token("tok-fresh");
    stt::TokenResponse cached = *stt::parse_token_response(token_body("tok-cached", R"(["Quillo"])"));
    // The token is dated back instead of moving the clock on. The discard line below names an age
    // of exactly 30000 ms, so no virtual time may pass before the session looks at the cache.
    quillo::test::cache_stt_token(state_->account, cached, rt_->now() - row.age);
    log::Capture logs;
    SessionEnds ends;
    stop_at_first_frame(ends);
    auto handle = start(make_session(ends));
    finish(handle);

    // Empty in both rows: a used token is taken out of the cache, a stale one is thrown away.
    EXPECT_FALSE(state_->account.cached_stt_token().has_value());
    EXPECT_EQ(web_.requests("POST", "/stt/token").size(), row.used ? 0u : 1u);
    EXPECT_EQ(logs.count("[17658700] Using prefetched STT token"), row.used ? 1u : 0u);
    EXPECT_EQ(logs.count("Discarding stale prefetched STT token (age=30000 ms)"), row.used ? 0u : 1u);
    const auto connections = speech_.connections();
    ASSERT_FALSE(connections.empty());
    // Connections add up over the rows, so the last one belongs to this row.
    EXPECT_THAT(connections.back().query(), HasSubstr(row.used ? "token=tok-cached" : "token=tok-fresh"));
    // The token answer's vocabulary becomes the user's, for a cached token too.
    EXPECT_EQ(state_->account.vocabulary().terms,
              row.used ? std::vector<std::string>{"Quillo"} : std::vector<std::string>{});
    EXPECT_EQ(logs.count_containing("sentinel"), 0u);
  }
}

TEST_F(SessionTest, A401WithARefreshTokenRefreshesOnceAndUsesTheSecondAnswer) {
  ASSERT_TRUE(account::store_refresh_token("rt-sentinel").has_value());
  // Answers by the bearer token: only the refreshed one gets a speech token. A retry that still
  // carried `jwt-1` would meet the 401 again.
  web_.handle("POST", "/stt/token", [this](const RecordedRequest& request) {
    if (request.header("Authorization") == "Bearer jwt-2-sentinel")
      return Answer::json(200, token_body("tok-second"));
    return Answer::json(401, R"({"error":"Token expired"})");
  });
  web_.script("POST", "/auth/refresh", Answer::json(200, R"({"accessToken":"jwt-2-sentinel"})"));
  log::Capture logs;
  SessionEnds ends;
  stop_at_first_frame(ends);
  auto handle = start(make_session(ends));
  finish(handle);

  // One refused request and one retry; a third would mean that the refresh loops.
  EXPECT_EQ(web_.requests("POST", "/stt/token").size(), 2u);
  EXPECT_EQ(web_.requests("POST", "/auth/refresh").size(), 1u);
  const auto refreshed = events_named("jwt-refreshed");
  ASSERT_EQ(refreshed.size(), 1u);
  EXPECT_EQ(refreshed[0].target, "main");
  EXPECT_EQ(refreshed[0].payload, "\"jwt-2-sentinel\"");
  EXPECT_EQ(state_->account.jwt(), "jwt-2-sentinel");
  EXPECT_THAT(payloads("jwt-expired"), IsEmpty());
  EXPECT_THAT(payloads("dictation-error"), IsEmpty());
  ASSERT_FALSE(speech_.connections().empty());
  EXPECT_THAT(speech_.connections()[0].query(), HasSubstr("token=tok-second"));
  // The stop is raised by the first audio frame, which can only come after the connection, hence
  // `already_stopped=false`.
  EXPECT_EQ(logs.count("[17658700] WS connected, bridge starting (already_stopped=false)"), 1u);
  EXPECT_EQ(logs.count("[17658700] Stop signal received, signaling bridge"), 1u);
}

TEST_F(SessionTest, A401ThatCannotBeRefreshedEndsTheSessionWithItsReason) {
  struct Row {
    const char* name;
    // Whether a refresh token is in the key store when the session starts.
    bool stored;
    Answer refresh;
    std::string line;
    // Whether the failure signs the user out. It does where no new token could be had; in the last
    // row the refresh worked and only the second token request failed, so the user stays signed
    // in.
    bool expired;
  };
  // The logged reason starts with the first failure and adds the second after a slash, so both can
  // be read from one line.
  const std::string first = "Token failed: Token expired";
  const Row rows[] = {
      {"no refresh token", false, Answer{}, first + " / No refresh token", true},
      {"revoked", true, Answer::json(401, "{}"), first + " / Refresh token revoked", true},
      {"refresh failed", true, Answer::json(500, "oops"),
       first + " / Refresh failed (500 Internal Server Error)", true},
      // An answer that echoes the request: its own message is logged, the body never, and the
      // token that a message repeats is scrubbed out of it.
      {"refresh echoed", true,
       Answer::json(400, R"({"error":"expired","refreshToken":"rt-sentinel","jwt":"jwt-sentinel"})"),
       first + " / Refresh failed (400 Bad Request: expired)", true},
      {"message echoed", true, Answer::json(400, R"({"error":"bad token rt-sentinel"})"),
       first + " / Refresh failed (400 Bad Request: bad token ***)", true},
      {"second request failed", true, Answer::json(200, R"({"accessToken":"jwt-2"})"),
       first + " / Token expired", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // An earlier row may have signed the user out, and each row has to start with a token that the
    // service refuses.
    state_->account.replace_jwt("jwt-1", app::SpeechTokenCache::keep);
    forget_events();
    if (row.stored) {
      ASSERT_TRUE(account::store_refresh_token("rt-sentinel").has_value());
    } else {
      ASSERT_TRUE(account::clear_refresh_token(*state_).has_value());
      // Set again after the clear, so that the row starts signed in whatever the clear did to the
      // token.
      state_->account.replace_jwt("jwt-1", app::SpeechTokenCache::keep);
    }
    // The last row gets no other token answer, so its retry after the refresh meets this same 401.
    web_.script("POST", "/stt/token", Answer::json(401, R"({"error":"Token expired"})"));
    web_.script("POST", "/auth/refresh", row.refresh);
    // Output streams add up over the rows; each row looks for exactly one more than this.
    const std::size_t cues = host_->output_streams().size();
    log::Capture logs;
    SessionEnds ends;
    auto handle = start(make_session(ends));
    finish(handle);

    EXPECT_TRUE(logs.contains(log::Level::error, "[17658700] " + row.line));
    EXPECT_EQ(payloads("dictation-error"), std::vector<std::string>{connection_failed});
    EXPECT_EQ(payloads("jwt-expired").size(), row.expired ? 1u : 0u);
    EXPECT_EQ(state_->account.signed_in(), !row.expired);
    EXPECT_EQ(cues_played(cues + 1), cues + 1);
    EXPECT_TRUE(speech_.connections().empty());
  }
}

TEST_F(SessionTest, ASlotHeldBeyond8SecondsGivesThePreviousSessionMessage) {
  serve_token();
  // The test keeps this permit to its end, so the session can never get the slot and runs into its
  // limit.
  auto held = state_->ws_semaphore->try_acquire();
  ASSERT_TRUE(held.has_value());
  log::Capture logs;
  SessionEnds ends;
  const runtime::TimePoint began = rt_->now();
  auto handle = start(make_session(ends));
  finish(handle);

  // Measured on the virtual clock, which the waiting session moves on.
  EXPECT_GE(rt_->now() - began, 8s);
  EXPECT_TRUE(logs.contains(log::Level::error, "[17658700] WS semaphore timeout (8s)"));
  EXPECT_EQ(payloads("dictation-error"),
            std::vector<std::string>{"\"Previous session still finishing \u2014 try again in a moment\""});
  EXPECT_EQ(cues_played(1), 1u);
  // The slot comes before the token: a session that never got the slot must not have asked for
  // one.
  EXPECT_TRUE(web_.requests("POST", "/stt/token").empty());
}

TEST_F(SessionTest, AStopBeforeTheConnectionIsQuiet) {
  struct Row {
    const char* name;
    const char* line;
  };
  for (const Row& row : {Row{"slot", "[17658700] Stopped while waiting for WS semaphore"},
                         Row{"token", "[17658700] Stopped during token fetch"}}) {
    SCOPED_TRACE(row.name);
    forget_events();
    SessionEnds ends;
    // Lives for one row only, so the slot is free again when the token row starts.
    std::optional<runtime::Permit> held;
    if (std::string_view(row.name) == "slot") {
      held = state_->ws_semaphore->try_acquire();
    } else {
      // Raises the stop once the request has arrived and then never answers, so the stop is what
      // ends the wait. `ends.stop` is filled by `make_session` below, before any request can come.
      web_.handle("POST", "/stt/token", [&ends](const RecordedRequest&) {
        ends.stop->raise();
        return Answer::never();
      });
    }
    log::Capture logs;
    // Must come before the reset below, because this call puts the stop sender into `ends`.
    auto session = make_session(ends);
    // The start is gone: a dropped stop sender counts as a stop.
    if (std::string_view(row.name) == "slot") ends.stop.reset();
    auto handle = start(std::move(session));
    finish(handle);

    EXPECT_EQ(logs.count(row.line), 1u);
    EXPECT_THAT(payloads("dictation-error"), IsEmpty());
    EXPECT_EQ(cues_played(0), 0u);
    // In the slot row the test's own permit still takes the slot, so 0 are free; in the token row
    // the session has to have given its permit back.
    EXPECT_EQ(state_->ws_semaphore->available(), held ? 0u : 1u);
  }
}

TEST_F(SessionTest, The48kHzCaptureNamesItsRateInTheSpeechUrl) {
  for (std::uint32_t rate : {48000u, 16000u}) {
    SCOPED_TRACE(rate);
    serve_token();
    SessionEnds ends;
    // The stop comes with the upgrade request, before any audio is needed; only the URL of the
    // connection matters here.
    speech_.set_admission_check([&ends](const std::string&) {
      ends.stop->raise();
      return SpeechDouble::Admission::accept;
    });
    const std::size_t before = speech_.connections().size();
    auto handle = start(make_session(ends, rate));
    finish(handle);
    const auto connections = speech_.connections();
    ASSERT_EQ(connections.size(), before + 1);
    EXPECT_THAT(connections.back().query(), HasSubstr(fmt::format("sample_rate={}", rate)));
    EXPECT_EQ(state_->ws_semaphore->available(), 1u);  // released at the session's end
  }
}

TEST_F(SessionTest, FailuresBeforeStreamingEachGiveTheirMessageAndTheCue) {
  struct Row {
    const char* name;
    // A default `Answer{}` asks for a good token; any other value is scripted as the failure
    // itself.
    Answer token;
    SpeechDouble::Admission admission;
    std::string message;
    std::string line;  // a fragment of the error line
  };
  const Row rows[] = {
      {"token refused", Answer::json(500, R"({"error":"Service down"})"), SpeechDouble::Admission::accept,
       connection_failed, "[17658700] Token failed: Service down"},
      {"token never answered", Answer::never(), SpeechDouble::Admission::accept, connection_timed_out,
       "[17658700] Token fetch timed out"},
      {"token garbage", Answer::json(200, "<html>"), SpeechDouble::Admission::accept, connection_failed,
       "[17658700] Token failed: "},
      {"upgrade refused", Answer{}, SpeechDouble::Admission::refuse, connection_failed,
       "[17658700] WS connect failed: WebSocket connection failed: "},
      {"speech never answers", Answer{}, SpeechDouble::Admission::stall, connection_timed_out,
       "[17658700] WS connect timed out"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    forget_events();
    // The stall is checked as well as the body, so that `Answer::never()` is scripted and not
    // taken for the default.
    if (row.token.body.empty() && row.token.stall == Answer::Stall::none) {
      serve_token();
    } else {
      web_.script("POST", "/stt/token", row.token);
    }
    speech_.set_admission_check([admission = row.admission](const std::string&) { return admission; });
    const std::size_t cues = host_->output_streams().size();
    log::Capture logs;
    // Has to live through the run: a destroyed stop sender counts as a stop, and the session would
    // then end quietly without its message.
    SessionEnds ends;
    // Through the supervisor, with the key still held: the session's end resets the dictation.
    DictationSession session = make_session(ends);
    // The state must carry this session's id, since a recording with another id is left alone at
    // the end. The id is read here, before the session is moved into the supervisor.
    quillo::test::dictation_fixture(*state_).dictation_state.set(
        DictationState::recording(session.session_id));
    rt_->block_on(supervise_bg_session(std::move(session)));

    EXPECT_TRUE(state_->dictation.dictation_state().is_idle());
    EXPECT_EQ(payloads("dictation-error"), std::vector<std::string>{row.message});
    bool logged = false;
    // Compared by the start only, because the text after some of the prefixes comes from the
    // failure itself.
    for (const auto& record : logs.records()) {
      logged = logged || (record.level == log::Level::error && record.message.starts_with(row.line));
    }
    EXPECT_TRUE(logged) << row.line;
    EXPECT_EQ(cues_played(cues + 1), cues + 1);
    // Each way to fail has to return the slot, or the next row would wait for it and give a
    // different message.
    EXPECT_EQ(state_->ws_semaphore->available(), 1u);
    // `serve_token` puts "sentinel" into the token and so into the speech URL; an error line that
    // quoted the URL would be caught here.
    EXPECT_EQ(logs.count_containing("sentinel"), 0u);
  }
}

TEST_F(SessionTest, AnAbortedSessionIsDiscardedAtTheStop) {
  serve_token();
  SessionEnds ends;
  stop_at_first_frame(ends);
  // Marked before the start, so the check at the stop finds it and the session never gets to the
  // processing after the stop.
  quillo::test::dictation_fixture(*state_).aborted_session_id.set("1765870000123456789");
  log::Capture logs;
  auto handle = start(make_session(ends));
  finish(handle);

  EXPECT_EQ(logs.count("[17658700] Aborted, discarding"), 1u);
  // The end is still reported once, flagged as aborted, so listeners are not left waiting.
  const auto complete = payloads("dictation-complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_THAT(complete[0], HasSubstr("\"aborted\":true"));
  // No worker is spawned in this test, so a request that was handed on would still be in the
  // queue.
  EXPECT_TRUE(queue_->try_recv() == std::nullopt);
}

}  // namespace
}  // namespace quillo::dictation::test

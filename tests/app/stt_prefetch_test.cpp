/*
 * Drives the speech-token pre-fetch and take against a scripted web double and an app state signed
 * in with a test JWT. The tests script an answer where a request is expected, put the account's
 * token cache into a known state, run prefetch_stt_token on a runtime, and then check the recorded
 * requests, the cache and the captured log lines. The answer has to be scripted before the
 * pre-fetch starts. A token's age comes either from sleeping on a virtual clock or from
 * back-dating the time it is cached with.
 */
#include "app/stt_prefetch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "app/app_fixture.hpp"
#include "app/app_state.hpp"
#include "app/settings.hpp"
#include "log/log.hpp"
#include "support/account_session_fixture.hpp"
#include "support/eventually.hpp"
#include "support/web_double.hpp"

namespace quillo::app {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::Gate;
using test::WebDouble;

// The token is pasted into the JSON unescaped, so it must not hold quotes or backslashes.
std::string token_answer(const std::string& token) {
  return R"({"token":")" + token +
         R"(","provider":"assemblyai","ws_url":"wss://speech.example/v3/ws","expires_in":600})";
}

class SttPrefetchTest : public test::AppStateTest {
 protected:
  std::shared_ptr<AppState> signed_in_state() {
    // The receiver moves into the fixture so that the injection channel keeps its receiving end
    // after this function returns.
    auto [sender, receiver] = runtime::channel<dictation::InjectionRequest>(insertion_queue_capacity);
    receiver_.emplace(std::move(receiver));
    const StartupConfig config{web_.base_url(), Settings{},
                               hotkeys::split_hotkey_config(hotkeys::default_hotkeys())};
    auto state = build_app_state(config, std::move(sender));
    // The Authorization check further down expects exactly this JWT.
    state->account.replace_jwt("jwt-1", app::SpeechTokenCache::keep);
    return state;
  }
  std::optional<std::string> cached_token(AppState& state) {
    // Reads without taking and without an age check, so a stale entry is still visible here. The
    // pair's second half is the time the token was stored.
    auto cached = state.account.cached_stt_token();
    if (!cached) return std::nullopt;
    return cached->first.token;
  }

  WebDouble web_;
};

// Caches a token, lets `age` pass on the clock, then runs the pre-fetch.
runtime::Task<void> prefetch_at_age(std::shared_ptr<AppState> state, runtime::Duration age) {
  stt::TokenResponse cached;
  cached.token = "cached";
  // Stamped before the sleep, so on a virtual clock the entry is exactly `age` old when the
  // pre-fetch looks at it.
  test::cache_stt_token(state->account, cached, runtime::now());
  co_await runtime::sleep_for(age);
  co_await prefetch_stt_token(state, "login");
}

TEST_F(SttPrefetchTest, AFreshTokenIsKeptUpToThirtyWholeSeconds) {
  web_.script("POST", "/stt/token", Answer::json(200, token_answer("new")));
  runtime::Runtime rt{runtime::Runtime::Options{.virtual_time = true}};
  auto state = signed_in_state();

  // 29.9 s counts as 29 whole seconds, which is under 30, so no request goes out.
  rt.block_on(prefetch_at_age(state, 29900ms));
  EXPECT_TRUE(web_.requests().empty());
  EXPECT_EQ(cached_token(*state), "cached");

  log::Capture capture;
  // The helper caches "cached" anew, so this age starts from zero and does not add to the earlier
  // 29.9 s. At exactly 30 s the entry is stale and is replaced.
  rt.block_on(prefetch_at_age(state, 30000ms));
  EXPECT_EQ(web_.requests("POST", "/stt/token").size(), 1u);
  EXPECT_EQ(cached_token(*state), "new");
  // The new entry carries the time it was stored, not the old entry's stamp. Exact equality works
  // because the virtual clock stands still between the two block_on calls.
  EXPECT_EQ(state->account.cached_stt_token()->second,
            rt.block_on([]() -> runtime::Task<runtime::TimePoint> { co_return runtime::now(); }()));
  EXPECT_TRUE(capture.contains(log::Level::info, "Prefetched STT token (login)"));
}

TEST_F(SttPrefetchTest, RequestsWithTheStatesLanguageAndOverrides) {
  web_.script("POST", "/stt/token", Answer::json(200, token_answer("new")));
  runtime::Runtime rt;
  auto state = signed_in_state();
  state->settings.set_language("de");
  state->settings.set_stt_provider("assemblyai");
  state->settings.set_speech_model("m");
  rt.block_on(prefetch_stt_token(state, "auth-ready"));
  const auto seen = web_.requests("POST", "/stt/token");
  ASSERT_EQ(seen.size(), 1u);
  // The whole body is compared as text, so the order of the fields counts too. The reason
  // "auth-ready" is not sent.
  EXPECT_EQ(seen[0].body,
            R"({"language":"de","provider":"assemblyai","mode":"dictation","speech_model":"m"})");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer jwt-1");
}

TEST_F(SttPrefetchTest, SignedOutSendsNothing) {
  runtime::Runtime rt;
  auto state = signed_in_state();
  state->account.replace_jwt(std::nullopt, app::SpeechTokenCache::keep);
  // No answer is scripted, because none of these reasons may lead to a request without a JWT.
  for (const char* reason : {"login", "auth-ready", "dictation-session-end"}) {
    rt.block_on(prefetch_stt_token(state, reason));
  }
  EXPECT_TRUE(web_.requests().empty());
  EXPECT_FALSE(state->account.cached_stt_token().has_value());
}

TEST_F(SttPrefetchTest, AFailedRequestLeavesTheStaleEntry) {
  web_.script("POST", "/stt/token", Answer::json(503, R"({"error":"speech offline"})"));
  runtime::Runtime rt{runtime::Runtime::Options{.virtual_time = true}};
  auto state = signed_in_state();
  log::Capture capture;
  // At 45 s the entry is past the limit, so a request is made. The 503 body's error text ends up
  // in the warning, and the old entry is neither replaced nor dropped.
  rt.block_on(prefetch_at_age(state, 45s));
  EXPECT_TRUE(capture.contains(log::Level::warn, "STT token prefetch skipped (login): speech offline"));
  EXPECT_EQ(cached_token(*state), "cached");
}

// A change of what the token was requested with, made while the request is in flight, keeps
// the answer out of the cache; the next pre-fetch stores again.
TEST_F(SttPrefetchTest, AnAnswerToAnOutdatedRequestIsDropped) {
  struct Case {
    const char* name;
    std::function<void(AppState&)> change;
  };
  const Case cases[] = {
      {"set_language", [](AppState& s) { ASSERT_TRUE(set_language(s, "de").has_value()); }},
      {"set_stt_provider", [](AppState& s) { ASSERT_TRUE(set_stt_provider(s, "assemblyai").has_value()); }},
      {"set_speech_model", [](AppState& s) { set_speech_model(s, "m"); }},
      {"sign-out",
       [](AppState& s) {
         s.account.replace_jwt(std::nullopt, app::SpeechTokenCache::keep);
         s.account.drop_stt_token();
       }},
  };
  runtime::Runtime rt;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer waits until the change is made, however slowly the test gets there.
    auto gate = std::make_shared<Gate>();
    web_.script("POST", "/stt/token", Answer::json(200, token_answer("outdated")).until(gate));
    // Without this, requests left from the previous case would satisfy the wait below, and the
    // change could come before this case's request is sent.
    web_.clear_requests();
    auto state = signed_in_state();
    log::Capture capture;
    auto task = rt.spawn(prefetch_stt_token(state, "login"));
    // Once the double has seen the request, it was built from the old state, so the change that
    // follows really outdates it.
    ASSERT_TRUE(quillo::test::eventually([&] { return !web_.requests().empty(); }, 60s));
    ASSERT_EQ(web_.requests().size(), 1u);
    c.change(*state);
    gate->release();
    // The answer must be fully handled before the cache is checked; an empty cache any earlier
    // would prove nothing.
    ASSERT_TRUE(task.wait().has_value());
    EXPECT_FALSE(state->account.cached_stt_token().has_value());
    EXPECT_EQ(capture.count("Prefetched STT token (login)"), 0u);

    // The sign-out case has no JWT left and cannot fetch again. For the others the same scripted
    // answer now matches the current settings, so its token is stored although it is still called
    // "outdated".
    if (state->account.jwt()) {
      rt.block_on(prefetch_stt_token(state, "login"));
      EXPECT_EQ(cached_token(*state), "outdated");
    }
  }
}

TEST_F(SttPrefetchTest, TheTakeEmptiesTheCacheAndGivesOnlyAFreshToken) {
  auto state = signed_in_state();
  stt::TokenResponse token;
  token.token = "t";
  // Real time runs on between this stamp and the take; 29 s leaves almost a second before the age
  // counts as 30.
  test::cache_stt_token(state->account, token, runtime::now() - 29s);
  EXPECT_EQ(take_prefetched_stt_token(*state).value_or(stt::TokenResponse{}).token, "t");
  EXPECT_FALSE(state->account.cached_stt_token().has_value());

  // At 30 s the token is refused, yet the take removes it from the cache all the same.
  test::cache_stt_token(state->account, token, runtime::now() - 30s);
  EXPECT_FALSE(take_prefetched_stt_token(*state).has_value());
  EXPECT_FALSE(state->account.cached_stt_token().has_value());
}

}  // namespace
}  // namespace quillo::app

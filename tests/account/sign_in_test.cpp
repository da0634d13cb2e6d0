/*
 * Drives the browser sign-in from its start to a stored session, against a scripted web double. A
 * start asks the service for an address, records the address's state as pending, opens the browser
 * and polls for a code; the code comes back through that poll or through a deep link, and both end
 * in the same exchange. The exchange needs a pending state, uses it up, and on success sets the
 * JWT, stores the refresh token and emits auth-complete. Links are held until mark_auth_ready, so
 * tests that expect an immediate exchange mark the account ready first. The pending record lives
 * on disk and is shared by each state launched over the same folders.
 */
#include "account/sign_in.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "account/account_fixture.hpp"
#include "account/pending_sign_in.hpp"
#include "account/tokens.hpp"
#include "app/startup.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "net/api.hpp"

namespace quillo::account {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Contains "sentinel", so that a check for this one word finds a leaked state as well as a leaked
// token or code.
constexpr const char* sign_in_state = "st-sentinel";
// The auth-complete payload is compared with this very text, so it is compact and its member order
// counts.
constexpr const char* exchange_answer =
    R"({"accessToken":"at-sentinel","refreshToken":"rt-sentinel","user":{"id":"u1"}})";

// The values go into the link without percent-encoding, so callers pass only text that may stand
// in a query as it is.
std::string callback(const std::string& code, const std::string& state = sign_in_state) {
  return std::string(auth_callback_prefix) + "?code=" + code + "&state=" + state;
}

// Adds the speech-token answer a finished sign-in asks for, and helpers to count emitted events
// and shell calls. The tests may change the wall clock and leave polls running; TearDown undoes
// both.
class SignInTest : public test::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    web_.script(
        "POST", "/stt/token",
        Answer::json(
            200,
            R"({"token":"speech-sentinel","provider":"assemblyai","ws_url":"wss://s/v3/ws","expires_in":600})"));
  }
  void TearDown() override {
    // A test's clock function refers to a local variable of its body, which is gone by now, so it
    // must be dropped before the time is asked for again.
    set_wall_clock_for_testing({});
    clear_pending_sign_ins();  // ends any poll a test left running
    AccountTest::TearDown();
  }

  std::vector<platform::fake::EmittedEvent> events(std::string_view name) const {
    std::vector<platform::fake::EmittedEvent> out;
    for (auto& e : shell_->events()) {
      if (e.event == name) out.push_back(e);
    }
    return out;
  }
  // Counts whole lines only: "window main show" does not count a longer line that starts the same
  // way.
  std::size_t calls(std::string_view line) const {
    const auto all = shell_->calls();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
  }
  // Sets up the two conditions a callback or a poll needs to get as far as the exchange: readiness
  // and a pending state.
  void ready_with_pending_state() {
    state().account.mark_auth_ready();
    ASSERT_TRUE(add_pending_sign_in(sign_in_state).has_value());
  }
};

// ---- the result poll

TEST_F(SignInTest, PollExchangesTheCodeOnTheEleventhAttemptTenSecondsAfterTheFirst) {
  ready_with_pending_state();
  // Ten empty answers and then the code. With the first attempt at 0 s and one each second, the
  // eleventh falls at 10 s, which is the time checked below.
  std::vector<Answer> answers(10, Answer::text(204, ""));
  answers.push_back(Answer::json(200, R"({"code":"c1"})"));
  web_.script("GET", "/auth/desktop/result", answers);
  web_.script("POST", "/auth/desktop/exchange", Answer::json(200, exchange_answer));
  log::Capture capture;
  // The time is taken inside the coroutine, from just before the first attempt until the exchange
  // is done.
  const auto took = run([](platform::AppHandle app, std::string base) -> runtime::Task<runtime::Duration> {
    const auto start = runtime::now();
    co_await poll_oauth_result(app, base, sign_in_state);
    co_return runtime::now() - start;
  }(shell_, web_.base_url()));

  const auto polls = web_.requests("GET", "/auth/desktop/result");
  ASSERT_EQ(polls.size(), 11u);
  EXPECT_EQ(polls[0].query, "state=st-sentinel");
  // Neither the poll nor the exchange carries the platform header or a token; the start request
  // does send the platform.
  EXPECT_EQ(polls[0].header("X-Quillo-Platform"), std::nullopt);
  EXPECT_EQ(polls[0].header("Authorization"), std::nullopt);
  // An exact comparison works because runtime time advances only by the ten waits, not by the time
  // the requests really take.
  EXPECT_EQ(took, 10s);
  const auto exchanges = web_.requests("POST", "/auth/desktop/exchange");
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].body, R"({"code":"c1"})");
  EXPECT_EQ(exchanges[0].header("X-Quillo-Platform"), std::nullopt);
  EXPECT_EQ(exchanges[0].header("Authorization"), std::nullopt);

  ASSERT_EQ(events("auth-complete").size(), 1u);
  // The service's answer is passed to the window unchanged, including members the sign-in does not
  // use itself.
  EXPECT_EQ(events("auth-complete")[0].payload, exchange_answer);
  EXPECT_EQ(state().account.jwt(), "at-sentinel");
  EXPECT_EQ(load_refresh_token().value(), "rt-sentinel");
  EXPECT_TRUE(
      capture.contains(log::Level::info, "Google OAuth polling: completion code received from server"));
  EXPECT_TRUE(capture.contains(log::Level::info, "Google OAuth completed successfully via deep link"));
  EXPECT_EQ(match_pending_sign_in(sign_in_state), PendingMatch::none_pending)
      << "a sign-in clears every attempt";
  // The speech token is fetched in the background and may still be on its way when the poll
  // returns, hence the wait.
  EXPECT_TRUE(
      eventually([&] { return capture.contains(log::Level::info, "Prefetched STT token (oauth-login)"); }));
  EXPECT_EQ(calls("window main unminimize"), 1u);
  EXPECT_EQ(calls("window main set_focus"), 1u);
}

// The first poll stops before asking because a token is there; the second, signed out again, uses
// up all its attempts.
TEST_F(SignInTest, PollEndsWhenSignedInAndAfterOneHundredTwentyAttempts) {
  ready_with_pending_state();
  state().account.replace_jwt("at-sentinel", app::SpeechTokenCache::keep);
  log::Capture capture;
  run(poll_oauth_result(shell_, web_.base_url(), sign_in_state));
  EXPECT_TRUE(capture.contains(log::Level::info, "Google OAuth polling: auth already completed"));
  EXPECT_TRUE(web_.requests().empty());

  // The first poll ended without an exchange, so the state is still pending and the second poll
  // can use it.
  state().account.replace_jwt(std::nullopt, app::SpeechTokenCache::keep);
  web_.script("GET", "/auth/desktop/result", Answer::text(204, ""));
  capture.clear();
  run(poll_oauth_result(shell_, web_.base_url(), sign_in_state));
  // The poll gives up after 120 attempts, and the timeout warning is the only record it leaves.
  EXPECT_EQ(web_.requests("GET", "/auth/desktop/result").size(), 120u);
  EXPECT_TRUE(
      capture.contains(log::Level::warn, "Google OAuth polling: timed out waiting for callback completion"));
  EXPECT_EQ(capture.records().size(), 1u) << "a 204 logs nothing";
}

TEST_F(SignInTest, PollWarnsAboutEachFailedAttemptAndGoesOn) {
  ready_with_pending_state();
  // Each answer is used by one attempt: an error status, a body that is no JSON, a code that is no
  // string, silence, and at last a usable code. None of the first four may end the poll.
  web_.script("GET", "/auth/desktop/result",
              {Answer::text(500, ""), Answer::text(200, "x"), Answer::json(200, R"({"code":5})"),
               Answer::never(), Answer::json(200, R"({"code":"c2"})")});
  web_.script("POST", "/auth/desktop/exchange", Answer::json(200, "{}"));
  log::Capture capture;
  run(poll_oauth_result(shell_, web_.base_url(), sign_in_state));
  // The logged URL has no query, so the state sent with each attempt does not show in the log.
  const std::string url = web_.base_url() + "/auth/desktop/result";
  EXPECT_TRUE(capture.contains(log::Level::warn,
                               "Google OAuth polling: unexpected status 500 Internal Server Error"));
  EXPECT_TRUE(capture.contains(
      log::Level::warn,
      "Google OAuth polling: failed to parse response: error decoding response body for url (" + url + ")"));
  EXPECT_TRUE(
      capture.contains(log::Level::warn, "Google OAuth polling: missing completion code in response"));
  EXPECT_TRUE(capture.contains(
      log::Level::warn, "Google OAuth polling: request failed: error sending request for url (" + url + ")"));
  // One exchange shows that the failed attempts started none and that the poll ended with the
  // first usable code.
  EXPECT_EQ(web_.requests("POST", "/auth/desktop/exchange").size(), 1u);
}

TEST_F(SignInTest, PollHandsTheExchangeTheCodeAsTheServiceSentIt) {
  ready_with_pending_state();
  // An answer without tokens leaves the account signed out. With a token set, the next round's
  // poll would stop before its first request.
  web_.script("POST", "/auth/desktop/exchange", Answer::json(200, "{}"));
  // Each of these would change if the code were put into a link and read back: "a+b" would become
  // "a b", "%41" would become "A", and the "&state=other" part would split off as a parameter.
  for (const std::string code : {"a+b", "c/d=e&state=other", "f g#h", "100%", "%41"}) {
    SCOPED_TRACE(code);
    ASSERT_TRUE(add_pending_sign_in(sign_in_state).has_value());  // each exchange spends its state
    json::OrderedJson result = json::OrderedJson::object();
    result["code"] = code;
    web_.script("GET", "/auth/desktop/result", Answer::json(200, json::dump_compact(result)));
    // Requests add up over the rounds, so each round is measured from the count before it.
    const std::size_t before = web_.requests("POST", "/auth/desktop/exchange").size();
    run(poll_oauth_result(shell_, web_.base_url(), sign_in_state));
    const auto exchanges = web_.requests("POST", "/auth/desktop/exchange");
    ASSERT_EQ(exchanges.size(), before + 1);
    EXPECT_EQ(exchanges.back().body, json::dump_compact(json::OrderedJson::object({{"code", code}})));
  }
}

TEST_F(SignInTest, PollEndsOnceItsStateIsNoLongerPending) {
  state().account.mark_auth_ready();
  web_.script("GET", "/auth/desktop/result", Answer::text(204, ""));
  // No state was added, so the poll ends at its first check, before it has asked the service
  // anything.
  run(poll_oauth_result(shell_, web_.base_url(), sign_in_state));
  EXPECT_TRUE(web_.requests().empty());
}

// ---- the sign-in start

TEST_F(SignInTest, StartSendsTheReferralOpensTheAddressAndPolls) {
  // The "%20" and the further parameters must reach the browser unchanged; the state is only read
  // from the address.
  const std::string auth_url = "https://accounts.example/o/auth?client=q&state=st-sentinel&x=%20";
  web_.script("POST", "/auth/desktop/start", Answer::json(200, R"({"authUrl":")" + auth_url + R"("})"));
  web_.script("GET", "/auth/desktop/result", Answer::text(204, ""));
  log::Capture capture;
  // No referral leaves the member out and sends {}, while an empty string is still sent as a
  // value.
  ASSERT_TRUE(run(start_google_oauth(shell_, std::nullopt)).has_value());
  ASSERT_TRUE(run(start_google_oauth(shell_, std::string())).has_value());
  const auto starts = web_.requests("POST", "/auth/desktop/start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].body, "{}");
  EXPECT_EQ(starts[1].body, R"({"referralCode":""})");
  EXPECT_EQ(starts[0].header("X-Quillo-Platform"), net::platform_string());
  EXPECT_EQ(starts[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(calls("open_url " + auth_url), 2u);
  // The start has recorded the state it found in the address, which is what later lets the
  // callback through.
  EXPECT_EQ(match_pending_sign_in(sign_in_state), PendingMatch::matches);
  EXPECT_EQ(capture.count("Google OAuth: opened browser, waiting for deep link callback"), 2u);
  // The poll runs on in the background after the start has returned, so its first request is
  // awaited. TearDown ends it.
  EXPECT_TRUE(eventually([&] { return !web_.requests("GET", "/auth/desktop/result").empty(); }));
}

// Goes through answers that cannot start a normal attempt. Only the address without a state still
// opens the browser; the other rows fail without opening it.
TEST_F(SignInTest, StartAnswersTable) {
  struct Case {
    const char* name;
    Answer answer;
    std::string error;  // "" for success
    bool opened;
  };
  // The file address carries a valid-looking state, so the check after the loop also shows that a
  // refused address leaves no pending sign-in. For a 500 the body text becomes part of the error.
  const Case cases[] = {
      {"no state: opened without a poll", Answer::json(200, R"({"authUrl":"https://accounts.example/o"})"),
       "", true},
      {"not a web address", Answer::json(200, R"({"authUrl":"file:///etc/passwd?state=st-sentinel"})"),
       "Failed to open browser: not a web address", false},
      {"500", Answer::text(500, "nope"), "Failed to start OAuth: nope", false},
      {"not JSON", Answer::text(200, "x"),
       "Failed to parse OAuth start response: error decoding response body", false},
      {"authUrl not a string", Answer::json(200, R"({"authUrl":5})"), "No authUrl in response", false},
      {"an array", Answer::json(200, R"(["https://a.example"])"), "No authUrl in response", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    web_.script("POST", "/auth/desktop/start", c.answer);
    // Drops the calls of the row before, so that an earlier open_url is not counted for this one.
    shell_->clear_records();
    log::Capture capture;
    auto result = run(start_google_oauth(shell_, std::nullopt));
    // Only the row without a state succeeds, which is why the warning about the missing state is
    // expected in this branch.
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value());
      EXPECT_TRUE(capture.contains(
          log::Level::warn, "Google OAuth: auth URL missing state parameter, fallback polling disabled"));
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_THAT(result.error(), StartsWith(c.error));
    }
    const auto all = shell_->calls();
    EXPECT_EQ(
        std::any_of(all.begin(), all.end(), [](const std::string& l) { return l.starts_with("open_url "); }),
        c.opened);
  }
  EXPECT_TRUE(web_.requests("GET", "/auth/desktop/result").empty()) << "no poll started";
  EXPECT_NE(match_pending_sign_in(sign_in_state), PendingMatch::matches);

  web_.script("POST", "/auth/desktop/start",
              Answer::json(200, R"({"authUrl":"https://a.example/?state=s"})"));
  // Makes the shell's open_url call fail, so the start must report that text though the service's
  // answer was good.
  shell_->fail("open_url", "no browser");
  EXPECT_EQ(run(start_google_oauth(shell_, std::nullopt)).error(), "Failed to open browser: no browser");

  // A connection that fails gives the same "Failed to start OAuth" prefix as an error status,
  // followed by the cause and the URL.
  auto [closed_state, closed] = launch("http://127.0.0.1:9");
  EXPECT_EQ(run(start_google_oauth(closed, std::nullopt)).error(),
            "Failed to start OAuth: error sending request for url (http://127.0.0.1:9/auth/desktop/start)");
}

// An address without a state, or with an empty one, starts a state-less attempt: no poll, and
// exactly one callback without a state is accepted within the 10 minutes; an empty state never
// stands for a state, so a stated callback does not match it.
TEST_F(SignInTest, AStateLessStartAcceptsOneStateLessCallback) {
  state().account.mark_auth_ready();
  auto now = std::chrono::system_clock::now();
  // The function reads now by reference, so changing the variable moves the clock without setting
  // it again.
  set_wall_clock_for_testing([&now] { return now; });
  const std::string bare = std::string(auth_callback_prefix) + "?code=code-sentinel";
  // No query, an empty value and a name without "=" must all be treated as having no state.
  for (const std::string auth_url :
       {"https://a.example/o", "https://a.example/o?state=", "https://a.example/o?state&x=1"}) {
    SCOPED_TRACE(auth_url);
    clear_pending_sign_ins();
    web_.clear_requests();
    web_.script("POST", "/auth/desktop/start", Answer::json(200, R"({"authUrl":")" + auth_url + R"("})"));
    // A code is ready on purpose: a poll started by mistake would show up both as a request and as
    // an extra exchange.
    web_.script("GET", "/auth/desktop/result", Answer::json(200, R"({"code":"code-sentinel"})"));
    // Refusing the exchange keeps the account signed out. After a success, later callbacks would
    // be ignored as already authenticated, and the following rounds would prove nothing.
    web_.script("POST", "/auth/desktop/exchange", Answer::text(400, "used"));
    log::Capture capture;
    ASSERT_TRUE(run(start_google_oauth(shell_, std::nullopt)).has_value());
    EXPECT_TRUE(capture.contains(
        log::Level::warn, "Google OAuth: auth URL missing state parameter, fallback polling disabled"));
    // A link with a state is refused and does not use the attempt up, as the bare link after it is
    // still exchanged.
    run(handle_deep_link(shell_, callback("code-sentinel", "forged-sentinel")));
    EXPECT_EQ(capture.count("Deep link ignored: state does not match a pending sign-in"), 1u);
    // The first bare link spends the attempt. The second, whose empty state counts as none, finds
    // nothing pending.
    run(handle_deep_link(shell_, bare));
    run(handle_deep_link(shell_, bare + "&state="));
    EXPECT_EQ(web_.requests("POST", "/auth/desktop/exchange").size(), 1u) << "the attempt is spent";
    EXPECT_EQ(capture.count("Deep link ignored: no browser sign-in is pending"), 1u);
    EXPECT_TRUE(web_.requests("GET", "/auth/desktop/result").empty()) << "no poll with an empty state";
  }

  // Its 10 minutes over, a state-less attempt accepts nothing; within them, one signs in.
  web_.clear_requests();
  web_.script("POST", "/auth/desktop/exchange", Answer::json(200, exchange_answer));
  ASSERT_TRUE(run(start_google_oauth(shell_, std::nullopt)).has_value());
  // One second too late, so the link below is refused. The next start is followed by only 9
  // minutes and its link is exchanged, which makes one exchange in all.
  now += 10min + 1s;
  run(handle_deep_link(shell_, bare));
  ASSERT_TRUE(run(start_google_oauth(shell_, std::nullopt)).has_value());
  now += 9min;
  run(handle_deep_link(shell_, bare));
  EXPECT_EQ(web_.requests("POST", "/auth/desktop/exchange").size(), 1u);
  EXPECT_EQ(state().account.jwt(), "at-sentinel");
}

// Without the pending-sign-in record no callback could be accepted: the start fails and
// neither opens the browser nor polls.
TEST_F(SignInTest, AStartWhoseRecordCannotBeWrittenFails) {
  // A directory that is not empty stands where the record belongs, so the file can neither be
  // written nor put in its place.
  std::filesystem::create_directories(data_dir() / "oauth_pending.json" / "inner");
  // Both kinds of attempt need the record, the one with a state and the one without.
  for (const char* auth_url : {"https://a.example/o?state=st-sentinel", "https://a.example/o"}) {
    SCOPED_TRACE(auth_url);
    web_.script("POST", "/auth/desktop/start",
                Answer::json(200, std::string(R"({"authUrl":")") + auth_url + R"("})"));
    web_.script("GET", "/auth/desktop/result", Answer::text(204, ""));
    shell_->clear_records();
    const auto result = run(start_google_oauth(shell_, std::nullopt));
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error(), StartsWith("Failed to start sign-in: "));
    // The cause must follow the prefix; the prefix alone would pass the check above.
    EXPECT_GT(result.error().size(), std::string_view("Failed to start sign-in: ").size());
    const auto all = shell_->calls();
    EXPECT_TRUE(std::none_of(all.begin(), all.end(),
                             [](const std::string& l) { return l.starts_with("open_url "); }));
  }
  // The first attempt of a poll is made at once and the next follow each second, so 5 s leave
  // ample room for one to show.
  run(runtime::sleep_for(5s));  // a poll would have asked by now
  EXPECT_TRUE(web_.requests("GET", "/auth/desktop/result").empty());
}

// ---- the code exchange

TEST(AuthCallbackTest, ReadsTheFirstCodeAndStateDecoded) {
  const std::string cb(auth_callback_prefix);
  // 1 << 20 is 1,048,576 characters; a code of this length must come back whole.
  const std::string long_code(1 << 20, 'k');
  // The first of repeated parameters wins, "+" and "%20" become spaces while "%2B" stays a plus,
  // and nothing after "#" is read. An empty code is accepted, and a missing state reads as empty.
  // Scheme and host are not checked by this function: telling a callback from another link is the
  // router's work.
  const std::pair<std::string, AuthCallback> cases[] = {
      {cb + "?code=c1&state=s1", {"c1", "s1"}},
      {cb + "?state=s1&code=c1", {"c1", "s1"}},
      {cb + "?code=first&state=a&code=second&state=b", {"first", "a"}},
      {cb + "?code=a%2Bb%26c%3D%23&state=x%20y+z", {"a+b&c=#", "x y z"}},
      {cb + "?code=a%00b", {std::string("a\0b", 3), ""}},
      {cb + "?code=c1", {"c1", ""}},
      {cb + "?code=c1#state=s1", {"c1", ""}},
      {cb + "?code&state=s1", {"", "s1"}},
      {cb + "?code=", {"", ""}},
      {cb + "?code=%C3%A9", {"\xC3\xA9", ""}},
      {"https://example.org/other?code=c1", {"c1", ""}},
      {"QUILLOVOICE://auth/callback?code=c1", {"c1", ""}},
      {cb + "?code=" + long_code, {long_code, ""}},
  };
  for (const auto& [url, expected] : cases) {
    // Only the first 80 characters go into the trace, because one of the links is over a million
    // long.
    SCOPED_TRACE(url.substr(0, 80));
    auto read = parse_auth_callback(url);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, expected);
  }
}

// Two kinds of failure are kept apart: a link that can be read but has no code parameter, and text
// that is not a valid URL.
TEST(AuthCallbackTest, RefusesWhatIsNoURLOrHasNoCode) {
  const std::string cb(auth_callback_prefix);
  const std::string missing = "Deep link missing 'code' parameter";
  // Names are case-sensitive and must match in full, so "Code" and "codes" are not a code. One
  // found after "#" does not count either.
  for (const std::string& url : {cb, cb + "?", cb + "?state=s1", cb + "?Code=c1", cb + "?codes=c1",
                                 cb + "#code=c1", cb + "?#code=c1", cb + "?#" + std::string(4096, 'x')}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(parse_auth_callback(url), std::unexpected(missing));
  }
  // These fail as URLs: no scheme, a space in the scheme, raw spaces or a NUL in the query, and
  // the incomplete or non-hex escapes "%4" and "%zz".
  for (const std::string& url :
       {std::string(), std::string("auth/callback?code=c1"), std::string("//auth/callback?code=c1"),
        cb + "?code=a b", cb + std::string("?code=a\0b", 10), cb + "?code=%zz", cb + "?code=%4",
        std::string("quillo voice://auth/callback?code=c1")}) {
    SCOPED_TRACE(url);
    auto read = parse_auth_callback(url);
    ASSERT_FALSE(read.has_value());
    EXPECT_THAT(read.error(), StartsWith("Failed to parse deep link URL: "));
    EXPECT_GT(read.error().size(), std::string_view("Failed to parse deep link URL: ").size());
  }
}

// Walks one callback through each reason for refusal: nothing pending, a wrong state, no state,
// and an attempt that is too old. Then it is accepted.
TEST_F(SignInTest, OnlyACallbackOfAPendingSignInIsExchanged) {
  state().account.mark_auth_ready();
  web_.script("POST", "/auth/desktop/exchange", Answer::json(200, exchange_answer));
  log::Capture capture;
  // The account is ready but nobody has started a sign-in, so a link that arrives by itself must
  // not be exchanged.
  run(handle_deep_link(shell_, callback("code-sentinel")));
  EXPECT_TRUE(capture.contains(log::Level::info, "Deep link ignored: no browser sign-in is pending"));

  auto now = std::chrono::system_clock::now();
  set_wall_clock_for_testing([&now] { return now; });
  ASSERT_TRUE(add_pending_sign_in(sign_in_state).has_value());
  // With a stated attempt pending, both another state and a missing one are mismatches; neither
  // uses the attempt up.
  run(handle_deep_link(shell_, callback("code-sentinel", "other-sentinel")));
  run(handle_deep_link(shell_, std::string(auth_callback_prefix) + "?code=code-sentinel"));
  EXPECT_EQ(capture.count("Deep link ignored: state does not match a pending sign-in"), 2u);

  // 10 min 1 s after the start the attempt no longer counts, and the log says that nothing is
  // pending, not that the state is wrong.
  now += 10min + 1s;
  run(handle_deep_link(shell_, callback("code-sentinel")));
  EXPECT_EQ(capture.count("Deep link ignored: no browser sign-in is pending"), 2u);
  EXPECT_TRUE(web_.requests().empty());
  EXPECT_EQ(state().account.jwt(), std::nullopt);

  // Moving the clock back makes the same attempt valid again: refusing the late link did not
  // remove its record.
  now -= 2s;  // 9 min 59 s after the start
  run(handle_deep_link(shell_, callback("code-sentinel")));
  ASSERT_EQ(web_.requests("POST", "/auth/desktop/exchange").size(), 1u);
  EXPECT_EQ(web_.requests("POST", "/auth/desktop/exchange")[0].body, R"({"code":"code-sentinel"})");
  EXPECT_EQ(state().account.jwt(), "at-sentinel");
}

// Two launches share the pending record on disk, but each holds its own last link until its
// account is ready.
TEST_F(SignInTest, LinksBeforeReadinessAreHeldAndTheLastIsReplayedEvenAfterARestart) {
  ASSERT_TRUE(add_pending_sign_in(sign_in_state).has_value());
  web_.script("POST", "/auth/desktop/exchange", Answer::json(200, exchange_answer));
  log::Capture capture;
  run(handle_deep_link(shell_, callback("first-sentinel")));
  // Only one link is held, so this one takes the place of the first.
  run(handle_deep_link(shell_, callback("second-sentinel")));
  EXPECT_EQ(capture.count("Deep link during startup init, buffering for replay after auth ready"), 2u);
  EXPECT_TRUE(web_.requests().empty());

  // A restart inside the window: a fresh state over the same folders.
  auto [restarted_state, restarted] = launch(web_.base_url());
  // The new state knows nothing of the links held by the first launch, only of the pending sign-in
  // on disk.
  run(handle_deep_link(restarted, callback("third-sentinel")));
  // Readiness releases the held link. The state in it is checked now, at the replay, not when the
  // link arrived.
  run(mark_auth_ready(restarted, false));
  EXPECT_TRUE(capture.contains(log::Level::info, "mark_auth_ready called, authenticated=false"));
  EXPECT_TRUE(
      capture.contains(log::Level::info, "Replaying buffered deep link: quillovoice://auth/callback"));
  const auto exchanges = web_.requests("POST", "/auth/desktop/exchange");
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].body, R"({"code":"third-sentinel"})");
  EXPECT_EQ(restarted_state->account.jwt(), "at-sentinel");
  // The held link is gone after its replay, so a further mark_auth_ready could not send it again.
  EXPECT_FALSE(restarted_state->account.holds_deep_link());

  // The first launch replays its own last link; it is refused by the service as a used code.
  web_.script("POST", "/auth/desktop/exchange", Answer::json(400, R"({"error":"used"})"));
  // The successful sign-in has cleared the record that both launches share, so this replay ends
  // before any request is made.
  run(mark_auth_ready(shell_, false));
  EXPECT_EQ(web_.requests("POST", "/auth/desktop/exchange").size(), 1u) << "no pending sign-in any more";
  EXPECT_TRUE(
      eventually([&] { return capture.contains(log::Level::info, "Prefetched STT token (oauth-login)"); }));
  // Both calls said "not authenticated", so neither fetched a speech token; the one request
  // belongs to the finished exchange.
  EXPECT_EQ(web_.requests("POST", "/stt/token").size(), 1u)
      << "only the exchange's pre-fetch, none for auth-ready";
  EXPECT_EQ(capture.count_containing("(auth-ready)"), 0u);
  EXPECT_TRUE(state().account.auth_ready());
}

// With a user signed in, readiness fetches the speech token ahead of need and shows the window.
TEST_F(SignInTest, MarkAuthReadyPrefetchesOnlyWhenSignedIn) {
  state().account.replace_jwt("at-sentinel", app::SpeechTokenCache::keep);
  log::Capture capture;
  run(mark_auth_ready(shell_, true));
  EXPECT_TRUE(
      eventually([&] { return capture.contains(log::Level::info, "Prefetched STT token (auth-ready)"); }));
  EXPECT_EQ(calls("window main show"), 1u);
  EXPECT_EQ(calls("window main set_focus"), 1u);
  // Readiness shows and focuses the window but does not unminimize it, unlike a completed sign-in.
  EXPECT_EQ(calls("window main unminimize"), 0u);
}

// Runs the exchange over different answers and compares the log line, all emitted events and the
// resulting token.
TEST_F(SignInTest, ExchangeOutcomesTable) {
  const std::string url = web_.base_url() + "/auth/desktop/exchange";
  struct Case {
    const char* name;
    Answer answer;
    log::Level level;
    std::string line;
    std::vector<std::string> events;  // "name payload"
    std::optional<std::string> jwt;
  };
  // A refused code and an unreadable answer are only logged; of these rows only the request that
  // never got an answer tells the window with auth-error. Any JSON answer completes the sign-in,
  // even {} or an array, but without an accessToken no JWT is set.
  const Case cases[] = {
      {"used code",
       Answer::text(400, "used"),
       log::Level::info,
       "Deep link code exchange failed (likely stale code, ignoring): 400 Bad Request",
       {},
       std::nullopt},
      {"not JSON",
       Answer::text(200, "x"),
       log::Level::error,
       "Failed to parse exchange response: error decoding response body for url (" + url + ")",
       {},
       std::nullopt},
      {"no tokens",
       Answer::json(200, "{}"),
       log::Level::info,
       "Google OAuth completed successfully via deep link",
       {"auth-complete {}"},
       std::nullopt},
      {"an array",
       Answer::json(200, "[1]"),
       log::Level::info,
       "Google OAuth completed successfully via deep link",
       {"auth-complete [1]"},
       std::nullopt},
      {"silent",
       Answer::never(),
       log::Level::error,
       "Token exchange failed: error sending request for url (" + url + ")",
       {"auth-error \"Token exchange failed: error sending request for url (" + url + ")\""},
       std::nullopt},
  };
  state().account.mark_auth_ready();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed in each round, because an exchange uses its state up whatever the outcome.
    ASSERT_TRUE(add_pending_sign_in(sign_in_state).has_value());
    web_.script("POST", "/auth/desktop/exchange", c.answer);
    shell_->clear_records();
    log::Capture capture;
    run(exchange_auth_code(shell_, callback("code-sentinel")));
    EXPECT_TRUE(capture.contains(c.level, c.line));
    std::vector<std::string> seen;
    for (const auto& e : shell_->events()) seen.push_back(e.event + " " + e.payload);
    // Compares the whole list, so an unexpected extra event fails the row too.
    EXPECT_EQ(seen, c.events);
    EXPECT_EQ(state().account.jwt(), c.jwt);
  }

  log::Capture capture;
  // Neither link yields a code, so both end in the log before any exchange. The two calls give
  // different lines: one lacks the parameter, the other is no valid URL.
  run(exchange_auth_code(shell_, std::string(auth_callback_prefix) + "?"));
  run(exchange_auth_code(shell_, "quillovoice://auth/callback?code=a b"));
  EXPECT_TRUE(capture.contains(log::Level::error, "Deep link missing 'code' parameter"));
  EXPECT_EQ(capture.count_containing("Failed to parse deep link URL: "), 1u);

  auto [closed_state, closed] = launch("http://127.0.0.1:9");
  closed_state->account.mark_auth_ready();
  // Recorded on disk in the shared folders, where the newly launched program finds it as well.
  ASSERT_TRUE(add_pending_sign_in(sign_in_state).has_value());
  run(exchange_auth_code(closed, callback("code-sentinel")));
  EXPECT_TRUE(capture.contains(
      log::Level::error,
      "Token exchange failed: error sending request for url (http://127.0.0.1:9/auth/desktop/exchange)"));
}

// A state is good for one exchange, whatever its outcome: a second callback with the same state
// (a replayed link, or the poll's link after the deep link) never reaches the service, also when
// the first exchange failed; another pending sign-in's state is still accepted.
TEST_F(SignInTest, AStateIsSpentByItsFirstExchangeEvenWhenItFails) {
  // Four exchanges that end without a token, each in a different way, so the account stays signed
  // out and only the spent state can stop the second link.
  const std::pair<const char*, Answer> first_answers[] = {
      {"refused", Answer::text(400, "used")},
      {"silent", Answer::never()},
      {"not JSON", Answer::text(200, "x")},
      {"no tokens", Answer::json(200, "{}")},
  };
  state().account.mark_auth_ready();
  for (const auto& [name, answer] : first_answers) {
    SCOPED_TRACE(name);
    web_.clear_requests();
    ASSERT_TRUE(add_pending_sign_in(sign_in_state).has_value());
    // A second attempt stays pending throughout. It is the reason why the refused link is logged
    // as a mismatch and not as "no browser sign-in is pending".
    ASSERT_TRUE(add_pending_sign_in("other-state-sentinel").has_value());
    web_.script("POST", "/auth/desktop/exchange", answer);
    log::Capture capture;
    run(handle_deep_link(shell_, callback("first-sentinel")));
    // The service would accept the next code, so an exchange let through by mistake would sign in
    // and be noticed.
    web_.script("POST", "/auth/desktop/exchange", Answer::json(200, exchange_answer));
    run(handle_deep_link(shell_, callback("second-sentinel")));
    run(poll_oauth_result(shell_, web_.base_url(), sign_in_state));
    EXPECT_EQ(capture.count("Deep link ignored: state does not match a pending sign-in"), 1u);
    auto exchanges = web_.requests("POST", "/auth/desktop/exchange");
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(exchanges[0].body, R"({"code":"first-sentinel"})");
    EXPECT_TRUE(web_.requests("GET", "/auth/desktop/result").empty()) << "the poll of a spent state ends";
    EXPECT_EQ(state().account.jwt(), std::nullopt);

    // The other state was not touched by the failed exchange and still signs in.
    run(handle_deep_link(shell_, callback("third-sentinel", "other-state-sentinel")));
    exchanges = web_.requests("POST", "/auth/desktop/exchange");
    ASSERT_EQ(exchanges.size(), 2u);
    EXPECT_EQ(exchanges[1].body, R"({"code":"third-sentinel"})");
    EXPECT_EQ(state().account.jwt(), "at-sentinel");
    // Signs out for the next round, since callbacks are ignored while a token is set.
    state().account.replace_jwt(std::nullopt, app::SpeechTokenCache::drop);
  }
}

// A refused exchange logs its status and the service's own message, never its body: the code it
// sent (scrubbed out of the message) and the tokens an echoing service hands back stay out of the log.
TEST_F(SignInTest, ARefusedExchangeLogsNoSecretOfItsAnswer) {
  const std::string prefix = "Deep link code exchange failed (likely stale code, ignoring): ";
  // The message is a string error, the message inside an error object, or a string message when
  // there is no error member. In the 401 row the numeric error keeps the message next to it out of
  // the log. The code sent is replaced by "***", a line break becomes a space, and 300 characters
  // are cut to 200 plus "...". A body that is not JSON gives the status only.
  const std::pair<Answer, std::string> cases[] = {
      {Answer::json(400, R"({"error":"invalid_grant","code":"code-sentinel","jwt":"jwt-sentinel"})"),
       "400 Bad Request: invalid_grant"},
      {Answer::json(409, R"({"id_token":"id-sentinel","message":"code code-sentinel was used"})"),
       "409 Conflict: code *** was used"},
      {Answer::json(400, R"({"error":{"message":"no\nsecond line"},"accessToken":"at-sentinel"})"),
       "400 Bad Request: no second line"},
      {Answer::json(401, R"({"error":7,"message":"kept out"})"), "401 Unauthorized"},
      {Answer::text(400, "bad request: code=code-sentinel jwt=jwt-sentinel"), "400 Bad Request"},
      {Answer::json(400, R"({"error":")" + std::string(300, 'x') + R"("})"),
       "400 Bad Request: " + std::string(200, 'x') + "..."},
  };
  state().account.mark_auth_ready();
  for (const auto& [answer, logged] : cases) {
    SCOPED_TRACE(logged);
    ASSERT_TRUE(add_pending_sign_in(sign_in_state).has_value());
    web_.script("POST", "/auth/desktop/exchange", answer);
    log::Capture capture;
    run(exchange_auth_code(shell_, callback("code-sentinel")));
    EXPECT_TRUE(capture.contains(log::Level::info, prefix + logged));
    // Checked over all records of the exchange, so a secret in any other line would fail the row
    // as well.
    EXPECT_EQ(capture.count_containing("sentinel"), 0u);
  }
}

TEST_F(SignInTest, ARefreshTokenThatCannotBeStoredDoesNotStopTheSignIn) {
  ready_with_pending_state();
  // A directory that is not empty in place of the token file makes storing fail, while the
  // exchange itself succeeds.
  std::filesystem::create_directories(auth_json() / "inner");
  web_.script("POST", "/auth/desktop/exchange", Answer::json(200, exchange_answer));
  log::Capture capture;
  run(exchange_auth_code(shell_, callback("code-sentinel")));
  EXPECT_EQ(capture.count_containing("Failed to store refresh token: Failed to store token: "), 1u);
  // The session goes on in memory with its JWT, and the window is told as usual; only the stored
  // refresh token is missing.
  EXPECT_EQ(state().account.jwt(), "at-sentinel");
  EXPECT_EQ(events("auth-complete").size(), 1u);

  capture.clear();
  // A fresh state is pending, so the link below can only be stopped by the existing sign-in.
  ASSERT_TRUE(add_pending_sign_in(sign_in_state).has_value());
  run(exchange_auth_code(shell_, callback("code-sentinel")));
  EXPECT_TRUE(capture.contains(log::Level::info, "Deep link received but already authenticated, ignoring"));
  EXPECT_EQ(web_.requests("POST", "/auth/desktop/exchange").size(), 1u);
}

TEST_F(SignInTest, AnUnhandledLinkIsLoggedWithoutItsQueryOrFragment) {
  // The code stands in the query, in the fragment, or in a fragment after a query; each must be
  // cut from the logged link.
  const char* links[] = {"quillovoice://other?code=code-sentinel", "quillovoice://other#code=code-sentinel",
                         "quillovoice://other?x=1#code-sentinel"};
  for (const char* link : links) {
    log::Capture capture;
    run(handle_deep_link(shell_, link));
    // Exactly one record, so the full link cannot appear in a second line.
    ASSERT_EQ(capture.records().size(), 1u) << link;
    EXPECT_EQ(capture.records()[0].message, "Unhandled deep link: quillovoice://other") << link;
  }
}

// ---- the router and a second start

// Only the callback's own path is a sign-in callback, followed by a query, a fragment or nothing;
// a longer path, a trailing "/" (another path), another case or an encoded "?" is another link,
// for the router and for a second start alike.
TEST_F(SignInTest, OnlyTheCallbackPathItselfIsASignInCallback) {
  const std::string cb(auth_callback_prefix);
  const std::string query = "?code=code-sentinel&state=st-sentinel";
  // The flag says whether the link counts as a callback. A bare callback, or one with only "?" or
  // "#", still counts: it is routed to the exchange and fails there for its missing code.
  const std::pair<std::string, bool> links[] = {
      {cb + query, true},
      {cb, true},
      {cb + "?", true},
      {cb + "#code-sentinel", true},
      {cb + "XYZ" + query, false},
      {cb + "/" + query, false},
      {cb + "/x" + query, false},
      {cb + ";x" + query, false},
      {cb + "%3Fcode=c1&state=s1", false},
      {"quillovoice://auth/callbac" + query, false},
      {"quillovoice://auth/" + query, false},
      {"quillovoice://auth/Callback" + query, false},
      {"quillovoice://AUTH/callback" + query, false},
      {"quillovoice://auth//callback" + query, false},
  };
  state().account.mark_auth_ready();
  // Refusing each code keeps the account signed out, so later rows are not ignored as already
  // authenticated.
  web_.script("POST", "/auth/desktop/exchange", Answer::text(400, "used"));
  app::SetupServices services;
  for (const auto& [link, is_callback] : links) {
    SCOPED_TRACE(link);
    // A matching state is pending in each row, so a link wrongly taken for a callback would reach
    // the service and be counted.
    ASSERT_TRUE(add_pending_sign_in(sign_in_state).has_value());
    web_.clear_requests();
    log::Capture capture;
    run(handle_deep_link(shell_, link));
    EXPECT_EQ(capture.count_containing("Unhandled deep link: "), is_callback ? 0u : 1u);
    // Of the links marked true only the first has a code. That gives one exchange for it and the
    // missing-code error for the other three.
    const bool has_code = link.find("?code=") != std::string::npos;
    EXPECT_EQ(web_.requests("POST", "/auth/desktop/exchange").size(), is_callback && has_code ? 1u : 0u);
    EXPECT_EQ(capture.contains(log::Level::error, "Deep link missing 'code' parameter"),
              is_callback && !has_code);
    EXPECT_EQ(capture.count_containing("sentinel"), 0u);

    shell_->clear_records();
    // services has no link handler here, so this looks only at whether the second start brings the
    // window forward. The first argument is the program's own path.
    app::on_second_instance(shell_, {"/usr/bin/quillovoice", link}, "/", services);
    EXPECT_EQ(calls("window main show"), is_callback ? 1u : 0u);
    clear_pending_sign_ins();
  }
}

// Two links arrive in one start: the window comes forward once, but both links are routed.
TEST_F(SignInTest, ASecondStartBringsTheWindowForwardOnceAndRoutesEveryLink) {
  app::SetupServices services;
  services.handle_deep_link = handle_deep_link;
  log::Capture capture;
  app::on_second_instance(
      shell_, {"/usr/bin/quillovoice", callback("code-sentinel"), "quillovoice://other?q=1"}, "/", services);
  // The count includes the program path, so two links make three arguments.
  EXPECT_TRUE(capture.contains(log::Level::info, "Single instance: 3 args received"));
  EXPECT_EQ(calls("window main show"), 1u);
  EXPECT_EQ(calls("window main set_focus"), 1u);
  // The links are handled in the background. The account is not ready, so the callback is held,
  // while the other link is logged at once.
  EXPECT_TRUE(eventually([&] {
    return capture.contains(log::Level::info, "Unhandled deep link: quillovoice://other") &&
           capture.contains(log::Level::info,
                            "Deep link during startup init, buffering for replay after auth ready");
  }));

  shell_->clear_records();
  capture.clear();
  // A start without a link leaves the window alone, and the argument count is the only line it
  // logs.
  app::on_second_instance(shell_, {"/usr/bin/quillovoice", "--flag"}, "/", services);
  EXPECT_EQ(capture.records().size(), 1u);
  EXPECT_TRUE(shell_->calls().empty());
}

// Goes through the command names and JSON arguments, to show that they reach the functions tested
// above.
TEST_F(SignInTest, CommandsReachTheSignIn) {
  web_.script("POST", "/auth/desktop/start",
              Answer::json(200, R"({"authUrl":"https://a.example/?state=st-sentinel"})"));
  web_.script("GET", "/auth/desktop/result", Answer::text(204, ""));
  EXPECT_EQ(invoke("start_google_oauth", R"({"referralCode":null})"),
            ipc::Result(json::OrderedJson(nullptr)));
  // A null referralCode counts as none: the member is left out, as with a direct call that passes
  // no referral.
  EXPECT_EQ(web_.requests("POST", "/auth/desktop/start").at(0).body, "{}");
  EXPECT_EQ(invoke("mark_auth_ready", R"({"authenticated":false})"), ipc::Result(json::OrderedJson(nullptr)));
  EXPECT_TRUE(state().account.auth_ready());
  // The authenticated argument is required; without it the command fails instead of taking a
  // default.
  EXPECT_FALSE(invoke("mark_auth_ready", "{}").has_value());
}

}  // namespace
}  // namespace quillo::account

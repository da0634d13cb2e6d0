// Profile, usage statistics and referrals: 2xx answers passed on as they came, the status as the
// failure text, the profile's 5 s bound, and the crash-report user.
#include "account/profile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account/sync_fixture.hpp"
#include "app/crash_report.hpp"
#include "log/log.hpp"

namespace quillo::account {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using ::testing::HasSubstr;

// Fetches the account answers and watches which user the crash reporter holds. The reporter is
// program-wide, so each test must leave none installed.
class ProfileSyncTest : public test::SyncTest {
 protected:
  void TearDown() override {
    // Removed before the base class tears down, because an installed reporter points at the web
    // double and would otherwise also be seen by the next test.
    app::set_program_crash_reporter(nullptr);
    test::SyncTest::TearDown();
  }

  // An active client whose envelopes would go to the web double (none is sent here).
  std::shared_ptr<app::CrashReporter> install_reporter() {
    auto reporter = std::make_shared<app::CrashReporter>(
        "http://0123456789abcdef0123456789abcdef@" + web_.base_url().substr(7) + "/42", "1.0.31", "test");
    app::set_program_crash_reporter(reporter);
    return reporter;
  }

  // The user of the next event the client would send, or null.
  static json::Json user_of_next_event(const app::CrashReporter& reporter) {
    const std::string envelope = reporter.event_envelope("error", "x");
    // The event is the third line of the envelope. The inner find gives the first line break, the
    // outer one the second, and + 1 steps past it: in "a\nb\nc\n" the breaks are at 1 and 3, so
    // third is 4 and the length 5 - 4 = 1 yields "c".
    const auto third = envelope.find('\n', envelope.find('\n') + 1) + 1;
    auto event = json::parse_strict(envelope.substr(third, envelope.find('\n', third) - third)).value();
    return event.contains("user") ? event["user"] : json::Json(nullptr);
  }

  // An answer together with the runtime clock's time it took, so that the text and the time limit
  // can be checked from one call.
  struct Timed {
    AccountAnswer result;
    runtime::Duration took{};
  };
  // Calls the fetch directly instead of through a command, and reads the runtime clock around it
  // on the same task.
  Timed timed_profile() {
    return run([](app::AppState& s) -> runtime::Task<Timed> {
      const auto start = runtime::now();
      auto result = co_await fetch_user_profile(s);
      co_return Timed{std::move(result), runtime::now() - start};
    }(state()));
  }
};

// Runs the three fetch commands over answers at the edges of the 2xx range and over bodies of
// unusual shape.
TEST_F(ProfileSyncTest, OnlyA2xxAnswerPassesAndIsReturnedAsItCame) {
  struct Case {
    const char* command;
    const char* path;
    Answer answer;
    std::string outcome;  // compact JSON, or "error: " and the whole text
  };
  // 199 and 304 fail by their status, while 204 and 299 count as success and fail only because an
  // empty body cannot be decoded. The good rows show that the shape is not checked (an array, a
  // bare string) and that member order is kept, with "z" before "a".
  const Case cases[] = {
      {"fetch_user_profile", "/me", Answer::json(401, R"({"error":"expired"})"),
       "error: Profile fetch failed: 401 Unauthorized"},
      {"fetch_user_stats", "/usage/stats", Answer::json(401, "{}"),
       "error: Stats fetch failed: 401 Unauthorized"},
      {"fetch_referral_data", "/referrals", Answer::text(304, ""),
       "error: Referral fetch failed: 304 Not Modified"},
      {"fetch_user_stats", "/usage/stats", Answer::text(500, "not json"),
       "error: Stats fetch failed: 500 Internal Server Error"},
      {"fetch_referral_data", "/referrals", Answer::text(299, ""),
       "error: Referral parse failed: error decoding response body for url (" + url("/referrals") + ")"},
      {"fetch_user_profile", "/me", Answer::text(204, ""),
       "error: Profile parse failed: error decoding response body for url (" + url("/me") + ")"},
      {"fetch_user_profile", "/me", Answer::text(199, "{}"),
       "error: Profile fetch failed: 199 <unknown status code>"},
      {"fetch_user_stats", "/usage/stats", Answer::json(200, R"([{"total_words":3},null])"),
       R"([{"total_words":3},null])"},
      {"fetch_referral_data", "/referrals",
       Answer::json(
           201,
           R"({"url":"https://q.example/r/a","referredCount":2,"monthsEarned":1,"valueSaved":9.5,"z":1,"a":2})"),
       R"({"url":"https://q.example/r/a","referredCount":2,"monthsEarned":1,"valueSaved":9.5,"z":1,"a":2})"},
      {"fetch_user_profile", "/me", Answer::json(200, R"("just text")"), R"("just text")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.answer.status));
    web_.script("GET", c.path, c.answer);
    // A fresh capture for each row shows that neither a success nor a failure writes a log record
    // here.
    log::Capture capture;
    auto result = invoke(c.command, "{}");
    // Folds both outcomes into one string; the "error: " prefix keeps a failure text apart from a
    // JSON answer.
    EXPECT_EQ(result ? json::dump_compact(*result) : "error: " + result.error(), c.outcome);
    EXPECT_TRUE(capture.records().empty());
  }
}

// Three exchanges probe the bound: one with no answer, one answered just in time and one that
// stops after its headers.
TEST_F(ProfileSyncTest, TheProfileIsBoundedAtFiveSecondsOverTheWholeExchange) {
  web_.script("GET", "/me", Answer::never());
  auto silent = timed_profile();
  EXPECT_EQ(silent.result, AccountAnswer(std::unexpected(
                               "Profile fetch failed: error sending request for url (" + url("/me") + ")")));
  // The lower limit shows that the fetch really waited, the upper one that it gave up at the 5 s
  // bound.
  EXPECT_GE(silent.took, 5s);
  EXPECT_LT(silent.took, 5s + 100ms);

  // The gate holds the answer back until the test releases it.
  auto gate = std::make_shared<test::Gate>();
  web_.script("GET", "/me", Answer::json(200, R"({"id":"u1"})").until(gate));
  auto late = run([](app::AppState& s, std::shared_ptr<test::Gate> g) -> runtime::Task<AccountAnswer> {
    // The fetch has to run as a task of its own. Awaited directly it would block this coroutine,
    // and the gate would never be released.
    auto pending = runtime::Runtime::current()->spawn(fetch_user_profile(s));
    co_await runtime::sleep_for(4900ms);
    g->release();
    co_return (co_await pending.join()).value();
  }(state(), gate));
  EXPECT_EQ(late, AccountAnswer(json::OrderedJson{{"id", "u1"}}))
      << "an answer released at 4.9 s still counts";

  // The headers arrive at once and the body never ends. The failure is therefore a parse failure
  // instead of a fetch failure, but the 5 s still cover the whole exchange.
  web_.script("GET", "/me", Answer::head_then_stall());
  auto stalled = timed_profile();
  EXPECT_EQ(stalled.result,
            AccountAnswer(std::unexpected("Profile parse failed: request or response body error for url (" +
                                          url("/me") + ")")));
  EXPECT_GE(stalled.took, 5s);
  EXPECT_LT(stalled.took, 5s + 100ms);
}

// Follows the reporter's user through a good profile, several that name no user, another command's
// answer and a sign-out.
TEST_F(ProfileSyncTest, AProfileWithAStringIdAndEmailNamesTheCrashReportUser) {
  auto reporter = install_reporter();
  // Shows that no user is set beforehand, so the one seen below comes from the fetch.
  EXPECT_EQ(user_of_next_event(*reporter), json::Json(nullptr));

  web_.script("GET", "/me", Answer::json(200, R"({"id":"u1","email":"e@x","name":"Ada"})"));
  ASSERT_TRUE(invoke("fetch_user_profile", "{}").has_value());
  EXPECT_EQ(user_of_next_event(*reporter), (json::Json{{"id", "u1"}, {"email", "e@x"}}))
      << "id and e-mail only";

  // Answers that name no user leave it, and still come back whole.
  for (const char* body : {R"({"id":"u2","email":null,"name":"Bob"})", R"({"id":7,"email":"b@x"})",
                           R"({"email":"b@x"})", R"(["u2","b@x"])"}) {
    // The bodies have a null e-mail, a numeric id, no id, and an array. Each must leave u1 with
    // its own e-mail: nothing is cleared, and a usable half such as "b@x" is not taken over.
    SCOPED_TRACE(body);
    web_.script("GET", "/me", Answer::json(200, body));
    auto answer = invoke("fetch_user_profile", "{}");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(json::dump_compact(*answer), body);
    EXPECT_EQ(user_of_next_event(*reporter), (json::Json{{"id", "u1"}, {"email", "e@x"}}));
  }

  // The statistics and referral answers never touch it.
  web_.script("GET", "/usage/stats", Answer::json(200, R"({"id":"u3","email":"c@x"})"));
  ASSERT_TRUE(invoke("fetch_user_stats", "{}").has_value());
  EXPECT_EQ(user_of_next_event(*reporter)["id"], "u1");

  // A task thread sets the one program-wide user: sign-out on the main thread removes it.
  ASSERT_TRUE(invoke("clear_auth_state", "{}").has_value());
  EXPECT_EQ(user_of_next_event(*reporter), json::Json(nullptr));
}

// The profile answer must not depend on crash reporting: the fetch succeeds with an installed
// client that is inactive and with none.
TEST_F(ProfileSyncTest, WithoutAnActiveCrashReportClientNothingIsSet) {
  auto inactive = std::make_shared<app::CrashReporter>("", "1.0.31", "test");
  app::set_program_crash_reporter(inactive);
  web_.script("GET", "/me", Answer::json(200, R"({"id":"u1","email":"e@x"})"));
  EXPECT_TRUE(invoke("fetch_user_profile", "{}").has_value());
  // From here there is no reporter object at all, so the fetch has to cope with a null one.
  app::set_program_crash_reporter(nullptr);
  EXPECT_TRUE(invoke("fetch_user_profile", "{}").has_value()) << "no client at all";
}

}  // namespace
}  // namespace quillo::account

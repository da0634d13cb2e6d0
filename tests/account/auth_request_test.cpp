/*
 * Drives auth_request against a scripted web double and checks which endpoints get through, how an
 * answer becomes JSON or an error text, and how long a silent service is waited for. The untimed
 * cases go through relay, which fixes the form; the timed ones call auth_request inside their own
 * coroutines to read the run time's clock around it. The fixture's default of virtual time is
 * kept, so the 30-second limit is measured on that clock and not on real time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account/account_fixture.hpp"
#include "account/tokens.hpp"
#include "log/log.hpp"
#include "net/api.hpp"

namespace quillo::account {
namespace {

using namespace std::chrono_literals;
using test::Answer;

class AuthRequestTest : public test::AccountTest {
 protected:
  std::expected<json::OrderedJson, std::string> relay(std::string endpoint, std::string api_url = "") {
    // An empty URL selects the double, so only a case about an unreachable service has to pass
    // one.
    if (api_url.empty()) api_url = web_.base_url();
    json::OrderedJson form =
        json::parse_strict_ordered(R"({"email":"e@x","password":"pw-sentinel"})").value();
    return run(auth_request(api_url, std::move(endpoint), std::move(form)));
  }
};

TEST_F(AuthRequestTest, OnlyTheTwoSignInEndpointsAreRelayed) {
  // Near misses such as another letter case, a query or a trailing slash are refused too, so the
  // comparison has to be exact.
  for (const char* endpoint :
       {"/auth/logout", "/auth/login?x=1", "/AUTH/LOGIN", "/auth/login/", "", "auth/login"}) {
    SCOPED_TRACE(endpoint);
    EXPECT_EQ(relay(endpoint).error(), "Invalid endpoint");
  }
  // The refusal comes before any request is sent.
  EXPECT_TRUE(web_.requests().empty());
}

TEST_F(AuthRequestTest, SendsTheFormAsItCameWithThePlatformHeader) {
  web_.script("POST", "/auth/register", Answer::json(200, R"({"z":1,"a":[true,null]})"));
  log::Capture capture;
  auto answer = relay("/auth/register");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // Having z before a shows that the answer's members keep their order and are not sorted.
  EXPECT_EQ(json::dump_compact(*answer), R"({"z":1,"a":[true,null]})");
  const auto seen = web_.requests("POST", "/auth/register");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"email":"e@x","password":"pw-sentinel"})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("X-Quillo-Platform"), net::platform_string());
  EXPECT_EQ(seen[0].header("Authorization"), std::nullopt);
  EXPECT_TRUE(capture.records().empty()) << "nothing is logged";
}

TEST_F(AuthRequestTest, AnswersTable) {
  struct Case {
    const char* name;
    Answer answer;
    std::expected<std::string, std::string> result;  // the answer's compact JSON, or the error
  };
  // The error member decides as soon as it is present: with null or 5 there, message is not
  // consulted and the general text comes back, while an empty string is passed on as it is. Only
  // without error does message count. A body cut short also gets the general text, not the
  // connection error of the next test.
  const Case cases[] = {
      {"200 array", Answer::json(200, "[1]"), "[1]"},
      {"399 counts as success", Answer::json(399, R"({"ok":true})"), R"({"ok":true})"},
      {"200 text", Answer::text(200, "hi"), std::unexpected(std::string("Authentication failed"))},
      {"401 error", Answer::json(401, R"({"error":"Bad password"})"),
       std::unexpected(std::string("Bad password"))},
      {"401 message", Answer::json(401, R"({"message":"m"})"), std::unexpected(std::string("m"))},
      {"error not a string", Answer::json(401, R"({"error":5,"message":"m"})"),
       std::unexpected(std::string("Authentication failed"))},
      {"null error", Answer::json(400, R"({"error":null,"message":"m"})"),
       std::unexpected(std::string("Authentication failed"))},
      {"empty error", Answer::json(401, R"({"error":""})"), std::unexpected(std::string(""))},
      {"500 text", Answer::text(500, "oops"), std::unexpected(std::string("Authentication failed"))},
      {"400 array", Answer::json(400, R"(["error"])"), std::unexpected(std::string("Authentication failed"))},
      {"400 neither member", Answer::json(400, R"({"detail":"d"})"),
       std::unexpected(std::string("Authentication failed"))},
      {"body cut short", Answer::head_then_stall(), std::unexpected(std::string("Authentication failed"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    web_.script("POST", "/auth/login", c.answer);
    auto got = relay("/auth/login");
    if (c.result.has_value()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(json::dump_compact(*got), *c.result);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.result.error());
    }
  }
}

TEST_F(AuthRequestTest, TransportFailuresAskTheUserToCheckTheConnection) {
  EXPECT_EQ(relay("/auth/login", "http://127.0.0.1:9").error(),
            "Connection failed. Check your internet connection.");

  web_.script("POST", "/auth/login", Answer::never());
  log::Capture capture;
  // The URL is a parameter and not a capture: a coroutine keeps its parameters in its own frame,
  // while captures stay in the lambda object.
  auto timed = run([](std::string base) -> runtime::Task<std::pair<std::string, runtime::Duration>> {
    const auto start = runtime::now();
    auto result = co_await auth_request(std::move(base), "/auth/login", json::OrderedJson::object());
    co_return std::pair(result.error(), runtime::now() - start);
  }(web_.base_url()));
  EXPECT_EQ(timed.first, "Connection failed. Check your internet connection.");
  EXPECT_GE(timed.second, 30s);
  // The narrow upper bound rules out a second attempt with a full wait of its own.
  EXPECT_LT(timed.second, 30s + 100ms);
  EXPECT_TRUE(capture.contains(log::Level::warn, "auth_request: no answer from /auth/login within 30 s"));
}

TEST_F(AuthRequestTest, AnAnswerReleasedAtTwentyNineSecondsStillArrives) {
  auto gate = std::make_shared<test::Gate>();
  web_.script("POST", "/auth/login", Answer::json(200, R"({"accessToken":"at-sentinel"})").until(gate));
  auto outcome =
      run([](std::string base, std::shared_ptr<test::Gate> g)
              -> runtime::Task<std::pair<std::expected<json::OrderedJson, std::string>, runtime::Duration>> {
        const auto start = runtime::now();
        // Started as a separate task, because awaiting it here would hold back the release below,
        // on which its answer depends.
        auto pending = runtime::Runtime::current()->spawn(
            auth_request(base, "/auth/login", json::OrderedJson::object()));
        // Waking at 29 s leaves one second before the limit, so an answer that is late but still
        // in time has to be accepted.
        co_await runtime::sleep_for(29s);
        g->release();
        auto result = co_await pending.join();
        co_return std::pair(std::move(result).value(), runtime::now() - start);
      }(web_.base_url(), gate));
  ASSERT_TRUE(outcome.first.has_value()) << outcome.first.error();
  EXPECT_EQ(outcome.first->at("accessToken"), "at-sentinel");
  EXPECT_GE(outcome.second, 29s);
  EXPECT_LT(outcome.second, 30s);
}

}  // namespace
}  // namespace quillo::account

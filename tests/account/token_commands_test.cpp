// The token and sign-in commands as the pages reach them, through the program's command table.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "account/account_fixture.hpp"
#include "app/forwarded_command.hpp"
#include "log/log.hpp"

namespace quillo::account {
namespace {

using json::OrderedJson;
using test::Answer;

class TokenCommandsTest : public test::AccountTest {};

TEST_F(TokenCommandsTest, StoreLoadClearAndSetJwt) {
  // With no token file the load succeeds with null; a user who never signed in is not an error.
  EXPECT_EQ(invoke("load_refresh_token", "{}"), ipc::Result(OrderedJson(nullptr)));
  EXPECT_EQ(invoke("store_refresh_token", R"({"token":"rt-sentinel"})"), ipc::Result(OrderedJson(nullptr)));
  EXPECT_EQ(invoke("load_refresh_token", "{}"), ipc::Result(OrderedJson("rt-sentinel")));
  EXPECT_EQ(invoke("set_jwt", R"({"token":"at-sentinel"})"), ipc::Result(OrderedJson(nullptr)));
  EXPECT_EQ(state().account.jwt(), "at-sentinel");
  EXPECT_EQ(invoke("clear_refresh_token", "{}"), ipc::Result(OrderedJson(nullptr)));
  // Clearing the refresh token also drops the JWT that set_jwt stored, so this one command signs
  // the user out completely.
  EXPECT_EQ(state().account.jwt(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(auth_json()));

  auto missing = invoke("set_jwt", "{}");
  ASSERT_FALSE(missing.has_value());
  // Only the name of the missing argument is required in the error, which leaves the rest of the
  // wording free.
  EXPECT_NE(missing.error().find("token"), std::string::npos);
}

TEST_F(TokenCommandsTest, RefreshAndAuthRequestRunAsTasks) {
  web_.script("POST", "/auth/refresh", Answer::json(200, R"({"accessToken":"at-sentinel"})"));
  // This one scripted answer serves both login calls below.
  web_.script("POST", "/auth/login", Answer::json(200, R"({"user":{"id":"u1"}})"));
  EXPECT_EQ(invoke("refresh_access_token", R"({"refreshToken":"rt-sentinel"})"),
            ipc::Result(OrderedJson("at-sentinel")));
  EXPECT_EQ(state().account.jwt(), "at-sentinel");
  EXPECT_EQ(web_.requests("POST", "/auth/refresh").at(0).body, R"({"refreshToken":"rt-sentinel"})");

  auto answer =
      invoke("auth_request", R"({"endpoint":"/auth/login","body":{"email":"e","password":"pw-sentinel"}})");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(json::dump_compact(*answer), R"({"user":{"id":"u1"}})");
  EXPECT_EQ(invoke("auth_request", R"({"endpoint":"/auth/login","body":null})").value(),
            json::parse_strict_ordered(R"({"user":{"id":"u1"}})").value())
      << "any JSON is relayed, null included";
  // A null body goes out as the four characters null, not as an empty request body.
  EXPECT_EQ(web_.requests("POST", "/auth/login").back().body, "null");
  // No answer is scripted for this endpoint: the expected text is the command's own refusal, not a
  // web failure.
  EXPECT_EQ(invoke("auth_request", R"({"endpoint":"/auth/logout","body":{}})"),
            ipc::Result(std::unexpected(std::string("Invalid endpoint"))));
}

// A web service that echoes what it was sent (and hands out tokens) in its refusals: the page and
// a later start's --invoke get the error texts of the sign-in calls without what the request
// carried, the log none of the secrets.
TEST_F(TokenCommandsTest, AnEchoingServiceGetsNoSecretIntoTheLog) {
  struct Case {
    const char* command;
    const char* path;
    std::string arguments;
    Answer answer;
    std::string error;  // what the page is told
  };
  // Every secret in the two echoes contains "sentinel", so the single count at the end of the loop
  // covers them all.
  const std::string echo =
      R"({"error":"no user e for pw-sentinel","password":"pw-sentinel","jwt":"jwt-sentinel"})";
  const std::string refresh_echo = R"({"refreshToken":"rt-sentinel","id_token":"id-sentinel"})";
  // Values the request carried are masked in the error: "no user e for pw-sentinel" becomes "no
  // user e for ***". In the refresh case the id token, which was not sent, is shortened to
  // "id***". The request of start_google_oauth carried none of the echoed values, so its error
  // relays the answer in full, yet the log must still hold none of it.
  const Case cases[] = {
      {"auth_request", "/auth/login",
       R"({"endpoint":"/auth/login","body":{"email":"e","password":"pw-sentinel"}})", Answer::json(401, echo),
       "no user e for ***"},
      {"refresh_access_token", "/auth/refresh", R"({"refreshToken":"rt-sentinel"})",
       Answer::json(500, refresh_echo),
       R"(Refresh failed (500 Internal Server Error): {"refreshToken":"***","id_token":"id***"})"},
      {"start_google_oauth", "/auth/desktop/start", R"({"referralCode":null})",
       Answer::json(400, refresh_echo), "Failed to start OAuth: " + refresh_echo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    web_.script("POST", c.path, c.answer);
    // A fresh capture for each case spans both the direct call and the forwarded one, so the last
    // check covers what either of them logs.
    log::Capture logged;
    EXPECT_EQ(invoke(c.command, c.arguments), ipc::Result(std::unexpected(c.error)));

    std::optional<std::string> told;
    // The argument list starts with the program name, as a real command line does. The answer
    // comes through the callback and may arrive after this call returns, hence the wait below.
    ASSERT_TRUE(app::run_forwarded_command(shell_, {"quillovoice", "--invoke", c.command, c.arguments},
                                           ipc::invoke_dispatcher,
                                           [&told](std::string_view text) { told = std::string(text); }));
    ASSERT_TRUE(eventually([&] { return told.has_value(); }));
    const std::string forwarded = fmt::format("--invoke {} failed: {}", c.command, c.error);
    // The caller of --invoke gets the page's error text behind the command's name, wrapped in a
    // JSON object under "error".
    EXPECT_EQ(*told, json::dump_compact(OrderedJson{{"error", forwarded}}));
    EXPECT_TRUE(logged.contains(log::Level::error, fmt::format("--invoke {} failed", c.command)));
    EXPECT_EQ(logged.count_containing("sentinel"), 0u);
  }
}

}  // namespace
}  // namespace quillo::account

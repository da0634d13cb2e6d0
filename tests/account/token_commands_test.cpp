// The token and sign-in commands as the pages reach them, through the program's command table.
#include <gtest/gtest.h>

#include "account/account_fixture.hpp"
#include "log/log.hpp"

namespace quillo::account {
namespace {

using json::OrderedJson;
using test::Answer;

class TokenCommandsTest : public test::AccountTest {};

TEST_F(TokenCommandsTest, StoreLoadClearAndSetJwt) {
  EXPECT_EQ(invoke("load_refresh_token", "{}"), ipc::Result(OrderedJson(nullptr)));
  EXPECT_EQ(invoke("store_refresh_token", R"({"token":"rt-sentinel"})"), ipc::Result(OrderedJson(nullptr)));
  EXPECT_EQ(invoke("load_refresh_token", "{}"), ipc::Result(OrderedJson("rt-sentinel")));
  EXPECT_EQ(invoke("set_jwt", R"({"token":"at-sentinel"})"), ipc::Result(OrderedJson(nullptr)));
  EXPECT_EQ(state().jwt.get(), "at-sentinel");
  EXPECT_EQ(invoke("clear_refresh_token", "{}"), ipc::Result(OrderedJson(nullptr)));
  EXPECT_EQ(state().jwt.get(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(auth_json()));

  auto missing = invoke("set_jwt", "{}");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("token"), std::string::npos);
}

TEST_F(TokenCommandsTest, RefreshAndAuthRequestRunAsTasks) {
  web_.script("POST", "/auth/refresh", Answer::json(200, R"({"accessToken":"at-sentinel"})"));
  web_.script("POST", "/auth/login", Answer::json(200, R"({"user":{"id":"u1"}})"));
  EXPECT_EQ(invoke("refresh_access_token", R"({"refreshToken":"rt-sentinel"})"),
            ipc::Result(OrderedJson("at-sentinel")));
  EXPECT_EQ(state().jwt.get(), "at-sentinel");
  EXPECT_EQ(web_.requests("POST", "/auth/refresh").at(0).body, R"({"refreshToken":"rt-sentinel"})");

  auto answer =
      invoke("auth_request", R"({"endpoint":"/auth/login","body":{"email":"e","password":"pw-sentinel"}})");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(json::dump_compact(*answer), R"({"user":{"id":"u1"}})");
  EXPECT_EQ(invoke("auth_request", R"({"endpoint":"/auth/login","body":null})").value(),
            json::parse_strict_ordered(R"({"user":{"id":"u1"}})").value())
      << "any JSON is relayed, null included";
  EXPECT_EQ(web_.requests("POST", "/auth/login").back().body, "null");
  EXPECT_EQ(invoke("auth_request", R"({"endpoint":"/auth/logout","body":{}})"),
            ipc::Result(std::unexpected(std::string("Invalid endpoint"))));
}

}  // namespace
}  // namespace quillo::account

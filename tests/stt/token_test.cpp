#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "stt/stt.hpp"
#include "support/web_double.hpp"

namespace quillo::stt {

void PrintTo(const TokenRequestError& error, std::ostream* out) {
  *out << "{\"" << error.message << "\", " << (error.status ? std::to_string(*error.status) : "None") << "}";
}

namespace {

using test::Answer;
using test::WebDouble;

constexpr const char* valid_answer =
    R"({"token":"tok","provider":"assemblyai","ws_url":"wss://speech.example/v3/ws?sample_rate=16000","expires_in":600})";

std::expected<TokenResponse, TokenRequestError> request(runtime::Runtime& rt, const std::string& base,
                                                        std::optional<std::string> provider = std::nullopt,
                                                        std::optional<std::string> model = std::nullopt) {
  return rt.block_on(
      request_stt_token(base, "jwt-1", "en", std::move(provider), std::move(model), "dictation"));
}

TEST(TokenRequest, BodyKeepsItsKeyOrderAndLeavesOutAbsentOverrides) {
  struct Case {
    const char* name;
    std::optional<std::string> provider;
    std::optional<std::string> model;
    const char* body;
  };
  const Case cases[] = {
      {"no overrides", std::nullopt, std::nullopt, R"({"language":"en","mode":"dictation"})"},
      {"both", "assemblyai", "x",
       R"({"language":"en","provider":"assemblyai","mode":"dictation","speech_model":"x"})"},
      {"model only", std::nullopt, "x", R"({"language":"en","mode":"dictation","speech_model":"x"})"},
      {"provider only", "assemblyai", std::nullopt,
       R"({"language":"en","provider":"assemblyai","mode":"dictation"})"},
  };
  runtime::Runtime rt;
  WebDouble web;
  web.script("POST", "/stt/token", Answer::json(200, valid_answer));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    web.clear_requests();
    ASSERT_TRUE(request(rt, web.base_url(), c.provider, c.model).has_value());
    const auto seen = web.requests("POST", "/stt/token");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, c.body);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer jwt-1");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  }
}

TEST(TokenRequest, AnswersBecomeTokensOrErrorsWithTheirStatus) {
  struct Case {
    const char* name;
    Answer answer;
    std::optional<TokenRequestError> error;  // nullopt: success
  };
  const Case cases[] = {
      {"200", Answer::json(200, valid_answer), std::nullopt},
      {"201 counts as success", Answer::json(201, valid_answer), std::nullopt},
      {"the service's own error text", Answer::json(401, R"({"error":"expired"})"),
       TokenRequestError{"expired", 401}},
      {"not trimmed", Answer::json(403, R"({"error":" no plan "})"), TokenRequestError{" no plan ", 403}},
      {"an HTML body", Answer::text(401, "<html><body>Unauthorized</body></html>"),
       TokenRequestError{"HTTP 401 Unauthorized", 401}},
      {"a blank error", Answer::json(500, R"({"error":" \t"})"),
       TokenRequestError{"HTTP 500 Internal Server Error", 500}},
      {"a numeric error", Answer::json(400, R"({"error":5})"),
       TokenRequestError{"HTTP 400 Bad Request", 400}},
      {"an object error", Answer::json(409, R"({"error":{"x":1}})"),
       TokenRequestError{"HTTP 409 Conflict", 409}},
      {"a code without a phrase", Answer::text(599, ""),
       TokenRequestError{"HTTP 599 <unknown status code>", 599}},
  };
  runtime::Runtime rt;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebDouble web;
    web.script("POST", "/stt/token", c.answer);
    const auto result = request(rt, web.base_url());
    if (!c.error) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(result->token, "tok");
      EXPECT_EQ(result->ws_url, "wss://speech.example/v3/ws?sample_rate=16000");
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
    }
  }
}

TEST(TokenRequest, FailuresWithoutAnErrorStatusCarryNoStatus) {
  runtime::Runtime rt;
  std::string refused;
  {
    WebDouble gone;
    refused = gone.base_url();
  }
  const auto no_answer = request(rt, refused);
  ASSERT_FALSE(no_answer.has_value());
  EXPECT_THAT(no_answer.error().message, ::testing::StartsWith("Token request failed: "));
  EXPECT_EQ(no_answer.error().status, std::nullopt);

  WebDouble web;
  web.script("POST", "/stt/token", Answer::text(204, ""));
  const auto empty = request(rt, web.base_url());
  ASSERT_FALSE(empty.has_value());
  EXPECT_THAT(empty.error().message, ::testing::StartsWith("Token response parse failed: "));
  EXPECT_EQ(empty.error().status, std::nullopt);
}

TEST(TokenRequest, BaseUrlIsUsedAsItStands) {
  runtime::Runtime rt;
  WebDouble web;
  web.script("POST", "//stt/token", Answer::json(200, valid_answer));
  ASSERT_TRUE(request(rt, web.base_url() + "/").has_value());
  EXPECT_EQ(web.requests("POST", "//stt/token").size(), 1u);
}

TEST(TokenResponseParsing, RequiredMembersAndStrictTypes) {
  struct Case {
    const char* name;
    const char* body;
    bool ok;
  };
  const Case cases[] = {
      {"the four required members", valid_answer, true},
      {"extra keys are ignored",
       R"({"token":"t","provider":"p","ws_url":"w","expires_in":0,"region":"eu","vocabulary":["a"],"x":null})",
       true},
      {"expires_in 3600.0", R"({"token":"t","provider":"p","ws_url":"w","expires_in":3600.0})", false},
      {"expires_in -1", R"({"token":"t","provider":"p","ws_url":"w","expires_in":-1})", false},
      {"expires_in as text", R"({"token":"t","provider":"p","ws_url":"w","expires_in":"600"})", false},
      {"no token", R"({"provider":"p","ws_url":"w","expires_in":1})", false},
      {"no provider", R"({"token":"t","ws_url":"w","expires_in":1})", false},
      {"no ws_url", R"({"token":"t","provider":"p","expires_in":1})", false},
      {"no expires_in", R"({"token":"t","provider":"p","ws_url":"w"})", false},
      {"null vocabulary", R"({"token":"t","provider":"p","ws_url":"w","expires_in":1,"vocabulary":null})",
       false},
      {"a key term that is no text",
       R"({"token":"t","provider":"p","ws_url":"w","expires_in":1,"stt_keyterms":[1]})", false},
      {"null language", R"({"token":"t","provider":"p","ws_url":"w","expires_in":1,"language":null})", false},
      {"a repeated key", R"({"token":"t","token":"u","provider":"p","ws_url":"w","expires_in":1})", false},
      {"an array", "[]", false},
      {"trailing text", R"({"token":"t","provider":"p","ws_url":"w","expires_in":1} x)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_token_response(c.body).has_value(), c.ok);
  }
}

TEST(TokenResponseParsing, OptionalMembersDefaultToEmpty) {
  auto minimal = parse_token_response(valid_answer);
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(
      *minimal,
      (TokenResponse{"tok", "assemblyai", "wss://speech.example/v3/ws?sample_rate=16000", 600, {}, {}, ""}));

  auto full = parse_token_response(
      R"({"token":"t","provider":"assemblyai","ws_url":"w","expires_in":18446744073709551615,)"
      R"("vocabulary":["Quillo","Vezov"],"stt_keyterms":["Vaver"],"language":"de"})");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(*full, (TokenResponse{
                       "t", "assemblyai", "w", 18446744073709551615u, {"Quillo", "Vezov"}, {"Vaver"}, "de"}));
}

}  // namespace
}  // namespace quillo::stt

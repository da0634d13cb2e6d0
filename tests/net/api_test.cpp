#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/api.hpp"
#include "runtime/runtime.hpp"
#include "support/web_double.hpp"

namespace quillo::net {
namespace {

using test::Answer;
using ::testing::HasSubstr;

class ApiTest : public ::testing::Test {
 protected:
  runtime::Runtime rt;
  test::WebDouble web;
  std::optional<std::string> jwt = "tok";
  Api api{web.base_url(), [this] { return jwt; }};

  std::expected<Response, ApiError> call(ApiRequest request, const Api* with = nullptr) {
    return rt.block_on((with ? *with : api).send(std::move(request)));
  }
};

TEST_F(ApiTest, BaseUrlIsJoinedByPlainConcatenation) {
  Api slashed(web.base_url() + "/", [] { return std::optional<std::string>("tok"); });
  web.script("GET", "//me", Answer::json(200, "{}"));
  EXPECT_EQ(slashed.url("/me"), web.base_url() + "//me");
  auto response = call(ApiRequest::get("/me").with_auth(Auth::bearer), &slashed);
  ASSERT_TRUE(response.has_value()) << response.error().to_string();
  ASSERT_EQ(web.requests().size(), 1u);
  EXPECT_EQ(web.requests()[0].path, "//me");
}

TEST_F(ApiTest, BearerCallWhileSignedOutSendsNothing) {
  jwt.reset();
  auto response = call(ApiRequest::post("/vocabulary")
                           .with_auth(Auth::bearer)
                           .with_rule(StatusRule::client_check)
                           .with_json(json::OrderedJson{{"word", "x"}}));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, ApiErrorKind::not_authenticated);
  EXPECT_EQ(response.error().to_string(), "Not authenticated");
  EXPECT_TRUE(web.requests().empty());
}

TEST_F(ApiTest, HeadersOfBearerAndSignInCalls) {
  web.script("POST", "/auth/refresh", Answer::json(200, "{}"));
  web.script("GET", "/auth/desktop/result", Answer::json(200, "{}"));
  web.script("GET", "/usage/stats", Answer::json(200, "{}"));
  ASSERT_TRUE(call(ApiRequest::post("/auth/refresh")
                       .with_auth(Auth::platform)
                       .with_json(json::OrderedJson{{"refreshToken", "r"}})
                       .with_timeout(std::chrono::seconds(10))));
  ASSERT_TRUE(call(ApiRequest::get("/auth/desktop/result").with_query({{"state", "a/b c"}})));
  ASSERT_TRUE(call(ApiRequest::get("/usage/stats").with_auth(Auth::bearer)));

  auto seen = web.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header("X-Quillo-Platform"), platform_string());
  EXPECT_EQ(seen[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(seen[0].body, R"({"refreshToken":"r"})");
  EXPECT_EQ(seen[1].query, "state=a%2Fb+c");
  EXPECT_EQ(seen[1].header("X-Quillo-Platform"), std::nullopt);
  EXPECT_EQ(seen[1].header("Authorization"), std::nullopt);
  EXPECT_EQ(seen[2].header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen[2].header("X-Quillo-Platform"), std::nullopt);
}

TEST_F(ApiTest, AHandedTokenIsTheBearerOfEveryCall) {
  const Api handed = Api::with_token(web.base_url(), "handed");
  jwt.reset();  // the fixture's own token plays no part
  web.script("GET", "/me", Answer::json(200, "{}"));
  ASSERT_TRUE(call(ApiRequest::get("/me").with_auth(Auth::bearer), &handed));
  ASSERT_TRUE(call(ApiRequest::get("/me").with_auth(Auth::bearer), &handed));
  ASSERT_EQ(web.requests().size(), 2u);
  for (const auto& seen : web.requests()) EXPECT_EQ(seen.header("Authorization"), "Bearer handed");
}

TEST_F(ApiTest, StatusRules) {
  web.script("GET", "/me", Answer::json(401, R"({"error":"expired"})"));
  web.script("GET", "/vocabulary", Answer::text(204, ""));
  web.script("GET", "/snippets", Answer::text(418, ""));
  web.script("GET", "/styles", Answer::text(599, ""));
  web.script("POST", "/auth/login", {Answer::text(399, "{}"), Answer::json(400, R"({"error":"bad"})")});
  std::string base = web.base_url();

  auto unauthorized = call(ApiRequest::get("/me").with_auth(Auth::bearer));
  ASSERT_FALSE(unauthorized.has_value());
  EXPECT_EQ(unauthorized.error().kind, ApiErrorKind::status);
  EXPECT_EQ(unauthorized.error().to_string(), "401 Unauthorized");
  EXPECT_EQ(unauthorized.error().body, R"({"error":"expired"})");

  // The client check lets a 204 through; reading its empty body then fails.
  auto no_content =
      call(ApiRequest::get("/vocabulary").with_auth(Auth::bearer).with_rule(StatusRule::client_check));
  ASSERT_TRUE(no_content.has_value());
  EXPECT_EQ(no_content->json().error().to_string(),
            "error decoding response body for url (" + base + "/vocabulary)");

  auto teapot =
      call(ApiRequest::get("/snippets").with_auth(Auth::bearer).with_rule(StatusRule::client_check));
  EXPECT_EQ(teapot.error().to_string(),
            "HTTP status client error (418 I'm a teapot) for url (" + base + "/snippets)");
  EXPECT_EQ(teapot.error().status, 418);
  auto unknown = call(ApiRequest::get("/styles").with_auth(Auth::bearer).with_rule(StatusRule::client_check));
  EXPECT_THAT(unknown.error().to_string(), HasSubstr("599 <unknown status code>"));

  auto login = ApiRequest::post("/auth/login")
                   .with_auth(Auth::platform)
                   .with_rule(StatusRule::below_400)
                   .with_json(json::OrderedJson::object());
  EXPECT_TRUE(call(login).has_value()) << "399 is below 400";
  auto refused = call(login);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status, 400);
  EXPECT_EQ(refused.error().body, R"({"error":"bad"})");
}

TEST_F(ApiTest, TransportFailuresCarryTheClientsDescription) {
  web.script("GET", "/me", Answer::never());
  auto response =
      call(ApiRequest::get("/me").with_auth(Auth::bearer).with_timeout(std::chrono::milliseconds(100)));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().to_string(), "error sending request for url (" + web.base_url() + "/me)");

  Api broken("no url at all", [] { return std::optional<std::string>("tok"); });
  EXPECT_EQ(call(ApiRequest::get("/me").with_auth(Auth::bearer), &broken).error().to_string(),
            "builder error");
  TlsSettings junk;
  junk.extra_root_pem = {"junk"};
  Api untrusted(
      web.base_url(), [] { return std::optional<std::string>(); }, junk);
  auto unbuilt = call(ApiRequest::get("/me").with_timeout(std::chrono::seconds(5)), &untrusted);
  EXPECT_THAT(unbuilt.error().to_string(), HasSubstr("HTTP client build failed: "));
}

// The scrubbing rule itself: what is cut out of a peer's text, and what stays.
TEST(Secrets, ScrubWholeValuesAndLongPartsInAnyCase) {
  Secrets secrets;
  secrets.add("Rt-0123456789abcdef");  // long: any part of 8 or more goes
  secrets.add("pw-short");             // exactly 8: whole only
  secrets.add("a+b c");                // short: whole, also as it reads form-encoded
  secrets.add("abc");                  // under min_secret: no secret
  secrets.add("clé-secrète-42");
  struct Case {
    const char* name;
    std::string text;
    std::string scrubbed;
  };
  const Case cases[] = {
      {"exact", "bad token Rt-0123456789abcdef here", "bad token *** here"},
      {"upper-cased", "BAD TOKEN RT-0123456789ABCDEF", "BAD TOKEN ***"},
      {"a 12-character prefix", "code Rt-012345678 used", "code *** used"},
      {"a part glued into a word", "xx0123456789yy", "xx***yy"},
      {"a 7-character part stays", "seen 0123456 once", "seen 0123456 once"},
      {"two stretches", "Rt-01234567 and rt-01234567", "*** and ***"},
      {"a short value whole, in any case", "PW-SHORT or pw-shor", "*** or pw-shor"},
      {"a form-encoded spelling", "q=a%2Bb+c&x=a+b c", "q=***&x=***"},
      {"a value under the minimum", "abc abc", "abc abc"},
      // "©" ends in the byte that ends "é": the stretch starts inside it and takes it whole.
      {"a character cut into goes whole", "©-secrète!", "***!"},
      {"nothing to scrub", "invalid_grant", "invalid_grant"},
  };
  for (const Case& c : cases) EXPECT_EQ(secrets.scrub(c.text), c.scrubbed) << c.name;

  EXPECT_EQ(peer_excerpt("line one\nRt-0123456789abcdef\u2028" + std::string(300, 'x'), secrets),
            "line one *** " + std::string(peer_excerpt_limit - 13, 'x') + "...");
}

TEST(Secrets, TheSecretNamesOfARequest) {
  Secrets secrets;
  secrets.add_json(json::OrderedJson::parse(
      R"({"email":"e@example.com","password":"p4ssw0rd-1","user":{"id_token":"id-token-1"},"refreshToken":"refresh-1","list":[{"code":12345678}],"referralCode":"friend-1"})"));
  secrets.add_query({{"state", "state-value-1"}, {"page", "page-two"}});
  Multipart form;
  form.text("codeVerifier", "verifier-1").text("report", "report-1").part("audio", "audio-bytes", "a.wav");
  secrets.add_multipart(form);
  for (const char* secret :
       {"p4ssw0rd-1", "id-token-1", "refresh-1", "12345678", "state-value-1", "verifier-1"})
    EXPECT_TRUE(secrets.found_in(secret)) << secret;
  for (const char* other : {"e@example.com", "friend-1", "page-two", "report-1", "audio-bytes"})
    EXPECT_FALSE(secrets.found_in(other)) << other;
}

TEST(PlatformString, NamesSystemVersionArchitectureAndProgramVersion) {
  EXPECT_EQ(platform_string(std::nullopt), "windows/Unknown/x86_64/1.0.31");
  EXPECT_EQ(platform_string("10.0.22631"), "windows/10.0.22631/x86_64/1.0.31");
  EXPECT_THAT(platform_string(),
              ::testing::MatchesRegex(R"(windows/[0-9]+\.[0-9]+\.[0-9]+/x86_64/1\.0\.31)"));
}

}  // namespace
}  // namespace quillo::net

// A web service that quotes every request it refuses, in the URL it redirects to and in its error
// body, whole, upper-cased, as a prefix, as a part and glued into other words: no command or task
// that sends a secret lets any of it into the log, the events, the command's answer or what a later
// start's --invoke prints, and the error texts keep their words around the scrubbed quote.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "account/account_fixture.hpp"
#include "account/pending_sign_in.hpp"
#include "account/sign_in.hpp"
#include "app/forwarded_command.hpp"
#include "log/log.hpp"
#include "stt/stt.hpp"

namespace quillo::account {
namespace {

using test::Echo;

// Made up, each long enough for every form of the echo, each holding "sentinel".
const std::string access_token = "at-sentinel-4f9c2a7d1e8b6053";
const std::string refresh_token = "rt-sentinel-9d3e7a1c5b2f8064";
const std::string password = "pw-Sentinel-horse-battery-77";
const std::string id_token = "id-sentinel-eyJhbGciOiJIUzI1NiJ9";
const std::string code = "code-sentinel-0b7e4c9a2d6f1385";
const std::string secrets[] = {access_token, refresh_token, password, id_token, code};

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

// The first secret that `text` repeats in any letter case, as a whole or as 8 characters of it.
std::optional<std::string> repeated_secret(std::string_view text) {
  const std::string haystack = lowered(text);
  for (const std::string& secret : secrets) {
    const std::string needle = lowered(secret);
    for (std::size_t at = 0; at + 8 <= needle.size(); ++at) {
      if (haystack.find(needle.substr(at, 8)) != std::string::npos) return secret;
    }
  }
  return std::nullopt;
}

class EchoingServiceTest : public test::AccountTest, public ::testing::WithParamInterface<Echo> {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    web_.echo(GetParam());
  }

  // Checks every text the program let out; `what` names the call.
  void expect_clean(const std::string& what, std::string_view where, std::string_view text) {
    if (auto secret = repeated_secret(text))
      ADD_FAILURE() << what << ": " << where << " repeats " << *secret << ": " << text;
  }
  void expect_clean_log_and_events(const std::string& what, const log::Capture& logged) {
    for (const auto& record : logged.records()) expect_clean(what, "the log", record.message);
    for (const auto& event : shell_->events()) expect_clean(what, "an event", event.payload);
  }
  // The service saw the secret: the call is one that carries it.
  void expect_sent(const std::string& what, const std::string& secret) {
    bool seen = false;
    for (const auto& request : web_.requests()) {
      seen = seen || request.body.find(secret) != std::string::npos ||
             request.header("Authorization").value_or("").find(secret) != std::string::npos;
    }
    EXPECT_TRUE(seen) << what << " did not send " << secret;
  }
};

TEST_P(EchoingServiceTest, NoSecretComesBackFromAnyCommand) {
  struct Case {
    std::string command;
    std::string arguments;
    std::string secret;
    std::string start;  // the error's start in every form of the echo: the Part's words
    std::string exact;  // the whole error when the echo is exact (empty: it holds a random boundary)
  };
  const auto client_error = [this](std::string_view words) {
    return fmt::format("{} failed: HTTP status client error (400 Bad Request) for url ({}/echo/", words,
                       web_.base_url());
  };
  const Case cases[] = {
      {"refresh_access_token", fmt::format(R"({{"refreshToken":"{}"}})", refresh_token), refresh_token,
       R"(Refresh failed (400 Bad Request): {"error":"POST /)",
       R"(Refresh failed (400 Bad Request): {"error":"POST /echo body={\"refreshToken\":\"***\"}","message":"POST /echo body={\"refreshToken\":\"***\"}"})"},
      {"auth_request",
       fmt::format(
           R"({{"endpoint":"/auth/login","body":{{"email":"e@example.com","password":"{}","idToken":"{}"}}}})",
           password, id_token),
       password, "POST /", R"(POST /echo body={"email":"e@example.com","password":"***","idToken":"***"})"},
      {"api_post", R"({"endpoint":"/transcripts/report","body":{"note":"wrong words"}})", access_token,
       "400:POST /", R"(400:POST /echo auth=Bearer *** body={"note":"wrong words"})"},
      {"api_post_report_multipart", R"({"reportJson":{"note":"wrong words"},"audioPath":null})", access_token,
       "400:POST /", ""},
      {"sync_vocabulary", "{}", access_token, client_error("Vocabulary fetch"),
       client_error("Vocabulary fetch") + "GET%20/vocabulary%20auth=Bearer%20***)"},
      {"add_vocabulary", R"({"words":["Quillo"]})", access_token, client_error("Add vocabulary"), ""},
      {"remove_vocabulary", R"({"words":["Quillo"]})", access_token, client_error("Remove vocabulary"), ""},
      {"sync_snippets", "{}", access_token, client_error("Snippets fetch"), ""},
      {"add_snippet", R"({"triggerPhrase":"my address","replacementText":"1 Road"})", access_token,
       client_error("Add snippet"), ""},
      {"update_snippet", R"({"id":7,"enabled":false})", access_token, client_error("Update snippet"), ""},
      {"remove_snippet", R"({"id":7})", access_token, client_error("Remove snippet"), ""},
      {"sync_writing_styles", "{}", access_token, client_error("Styles fetch"), ""},
      {"save_writing_style",
       R"({"appName":"Mail","stylePrompt":"formal","appMatchers":["mail"],"icon":"m","enabled":true})",
       access_token, client_error("Save style"), ""},
      {"delete_writing_style", R"({"appName":"Mail"})", access_token, client_error("Delete style"), ""},
  };

  // Signing in starts the speech-token pre-fetch, which the service refuses in the same way.
  {
    log::Capture logged;
    ASSERT_TRUE(invoke("set_jwt", fmt::format(R"({{"token":"{}"}})", access_token)).has_value());
    ASSERT_TRUE(eventually(
        [&] { return logged.count_containing("STT token prefetch skipped (login): POST /") == 1; }));
    expect_clean_log_and_events("the pre-fetch", logged);
    expect_sent("the pre-fetch", access_token);
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    web_.clear_requests();
    log::Capture logged;
    const auto answer = invoke(c.command, c.arguments);
    ASSERT_FALSE(answer.has_value()) << json::dump_compact(*answer);
    expect_clean(c.command, "the answer", answer.error());
    EXPECT_TRUE(answer.error().starts_with(c.start)) << answer.error();
    if (GetParam() == Echo::exact && !c.exact.empty()) {
      EXPECT_EQ(answer.error(), c.exact);
    }

    std::optional<std::string> told;
    ASSERT_TRUE(app::run_forwarded_command(shell_, {"quillovoice", "--invoke", c.command, c.arguments},
                                           ipc::invoke_dispatcher,
                                           [&told](std::string_view text) { told = std::string(text); }));
    ASSERT_TRUE(eventually([&] { return told.has_value(); }));
    expect_clean(c.command, "--invoke", *told);
    expect_clean_log_and_events(c.command, logged);
    expect_sent(c.command, c.secret);
  }
}

TEST_P(EchoingServiceTest, NoSecretComesBackFromTheTasks) {
  // The speech token request, as the dictation and the pre-fetch make it.
  {
    log::Capture logged;
    auto token = run(
        stt::request_stt_token(web_.base_url(), access_token, "en", std::nullopt, std::nullopt, "dictation"));
    ASSERT_FALSE(token.has_value());
    expect_clean("the speech token request", "its error", token.error().message);
    if (GetParam() == Echo::exact) {
      EXPECT_EQ(token.error().message,
                R"(POST /echo auth=Bearer *** body={"language":"en","mode":"dictation"})");
    }
    expect_clean_log_and_events("the speech token request", logged);
    expect_sent("the speech token request", access_token);
  }

  // The code exchange of a browser sign-in's callback.
  {
    state().account.mark_auth_ready();
    const std::string sign_in_state = "state-sentinel-5e1a9c3b7d20f846";
    ASSERT_TRUE(add_pending_sign_in(sign_in_state).has_value());
    log::Capture logged;
    run(handle_deep_link(shell_,
                         fmt::format("quillovoice://auth/callback?code={}&state={}", code, sign_in_state)));
    expect_clean_log_and_events("the code exchange", logged);
    EXPECT_EQ(logged.count_containing(
                  "Deep link code exchange failed (likely stale code, ignoring): 400 Bad Request: "),
              1u);
    if (GetParam() == Echo::exact) {
      EXPECT_EQ(
          logged.count(
              R"(Deep link code exchange failed (likely stale code, ignoring): 400 Bad Request: POST /echo body={"code":"***"})"),
          1u);
    }
    expect_sent("the code exchange", code);
  }
}

std::string form_name(const ::testing::TestParamInfo<Echo>& info) {
  static const char* const names[] = {"exact", "upper_cased", "prefix", "part", "embedded"};
  return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(EveryForm, EchoingServiceTest,
                         ::testing::Values(Echo::exact, Echo::upper_cased, Echo::prefix, Echo::part,
                                           Echo::embedded),
                         form_name);

}  // namespace
}  // namespace quillo::account

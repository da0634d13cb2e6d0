// The sync commands against the user-data service that tools/dev-services runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account/sync_fixture.hpp"
#include "formatting/formatting.hpp"
#include "support/user_data_service.hpp"

namespace quillo::account {
namespace {

using ::testing::HasSubstr;

// Runs the commands through the fixture's invoke(), with the service attached to web_, so each
// test sees what the service stored as well as what the app kept.
class UserDataServiceSyncTest : public test::SyncTest {
 protected:
  // The token has to equal the session's JWT, or requests end in 401, as the last test shows by
  // swapping the JWT.
  test::UserDataService service{web_, {.token = "jwt-sentinel"}};

  // Returns a null JSON value after recording a failure, so the calling test goes on. error() is
  // read only when the expectation fails, because gtest evaluates the streamed text only then.
  json::OrderedJson ok(const char* command, const std::string& payload) {
    auto result = invoke(command, payload);
    EXPECT_TRUE(result.has_value()) << command << ": " << result.error();
    return result.value_or(json::OrderedJson());
  }
};

TEST_F(UserDataServiceSyncTest, WordsAddedAndRemovedComeBackInTheNextSync) {
  EXPECT_EQ(ok("add_vocabulary", R"({"words":["Quillo","Vezov"]})"), json::OrderedJson({"Quillo", "Vezov"}));
  EXPECT_EQ(ok("remove_vocabulary", R"({"words":["Quillo"]})"), json::OrderedJson({"Vezov"}));
  // Emptying the kept copy first proves that the next sync brings the words from the service and
  // not from what was left here.
  state().account.set_vocabulary_terms({});
  EXPECT_EQ(ok("sync_vocabulary", "{}"), json::OrderedJson({"Vezov"}));
  EXPECT_EQ(state().account.vocabulary().terms, std::vector<std::string>{"Vezov"});
}

TEST_F(UserDataServiceSyncTest, ASnippetKeepsItsIdThroughAnUpdateAndIsExpanded) {
  const auto added = ok("add_snippet", R"({"triggerPhrase":"my address","replacementText":"1 Main St"})");
  ASSERT_EQ(added.size(), 1u);
  const std::int64_t id = added[0]["id"].get<std::int64_t>();
  // Only the replacement is sent. The later sync must still show the old trigger, so a member left
  // out of an update keeps its stored value.
  ok("update_snippet", R"({"id":)" + std::to_string(id) + R"(,"replacementText":"2 High St"})");

  const auto synced = ok("sync_snippets", "{}");
  ASSERT_EQ(synced.size(), 1u);
  EXPECT_EQ(synced[0]["id"], id);
  EXPECT_EQ(synced[0]["trigger"], "my address");
  EXPECT_EQ(synced[0]["replacement"], "2 High St");
  bool applied = false;
  EXPECT_EQ(formatting::expand_snippets("send it to my address", state().account.snippets(), applied),
            "send it to 2 High St");

  ok("remove_snippet", R"({"id":)" + std::to_string(id) + "}");
  EXPECT_EQ(ok("sync_snippets", "{}"), json::OrderedJson::array());
  // The id is already gone, so removing it a second time is a 404 and not a silent success.
  EXPECT_THAT(invoke("remove_snippet", R"({"id":)" + std::to_string(id) + "}").error(),
              HasSubstr("Remove snippet failed: HTTP status client error (404 Not Found)"));
}

TEST_F(UserDataServiceSyncTest, AStyleSavedTwiceUnderOneNameIsOneStyleUntilDeleted) {
  const std::string first =
      R"({"appName":"Slack","stylePrompt":"","appMatchers":["slack"],"icon":"slack","enabled":true})";
  // Differs from the first payload in every member but appName, which is the key that makes the
  // second save replace the first.
  const std::string second =
      R"({"appName":"Slack","stylePrompt":"short","appMatchers":["slack","discord"],"icon":"chat","enabled":false,"preset":"casual"})";
  const auto saved = ok("save_writing_style", first);
  ASSERT_EQ(saved.size(), 1u);
  // The first payload names no preset, and "formal" is filled in.
  EXPECT_EQ(saved[0]["preset"], "formal");
  const auto again = ok("save_writing_style", second);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["id"], saved[0]["id"]);
  // Comparing the text rather than the members also fixes their order in the answer.
  EXPECT_EQ(json::dump_compact(again[0]),
            R"({"id":)" + json::dump_compact(saved[0]["id"]) +
                R"(,"appName":"Slack","stylePrompt":"short",)"
                R"("appMatchers":["slack","discord"],"icon":"chat","enabled":false,"preset":"casual"})");
  ASSERT_EQ(state().account.writing_styles().size(), 1u);
  EXPECT_EQ(state().account.writing_styles()[0].preset, "casual");

  EXPECT_EQ(ok("delete_writing_style", R"({"appName":"Slack"})"), json::OrderedJson::array());
  EXPECT_EQ(ok("sync_writing_styles", "{}"), json::OrderedJson::array());
  EXPECT_TRUE(state().account.writing_styles().empty());
}

TEST_F(UserDataServiceSyncTest, TheServiceChecksTheBearerToken) {
  state().account.replace_jwt("someone-else-sentinel", app::SpeechTokenCache::keep);
  EXPECT_EQ(invoke("sync_vocabulary", "{}").error(),
            "Vocabulary fetch failed: HTTP status client error (401 Unauthorized) for url (" +
                url("/vocabulary") + ")");
  // The profile command words its failure more briefly than the sync commands, with the status but
  // no URL.
  EXPECT_EQ(invoke("fetch_user_profile", "{}").error(), "Profile fetch failed: 401 Unauthorized");
  state().account.replace_jwt("jwt-sentinel", app::SpeechTokenCache::keep);
  const auto profile = ok("fetch_user_profile", "{}");
  EXPECT_EQ(profile["id"], "dev-user");
  EXPECT_EQ(profile["email"], "dev@example.org");
  EXPECT_TRUE(ok("fetch_user_stats", "{}").contains("total_words"));
  EXPECT_TRUE(ok("fetch_referral_data", "{}").contains("referredCount"));
}

}  // namespace
}  // namespace quillo::account

// Vocabulary, Quick Phrase and writing-style sync: request bodies, answer shapes, kept copies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "account/sync_fixture.hpp"
#include "account/user_data.hpp"
#include "log/log.hpp"

namespace quillo::account {
namespace {

using test::Answer;
using ::testing::StartsWith;

// Scripts the web answers, so the tests can check the exact request on one side and the kept
// copies on the other, including answers that are malformed.
class UserDataSyncTest : public test::SyncTest {
 protected:
  // Finds the method and path that belong to a command name. An unknown name throws, so a mistyped
  // table entry ends the test at once and does not run against the wrong path.
  static const test::WebCommand& web_command(std::string_view name) {
    for (const auto& c : test::web_commands())
      if (name == c.name) return c;
    throw std::invalid_argument(std::string(name));
  }

  // The kept copy of the path's data: the words, the snippet ids in kept order, the style names.
  std::string kept_of(std::string_view path) {
    // The path picks one of the three kinds of data. Both loops run for any path but add items
    // only for their own, so an unknown path gives an empty text.
    std::vector<std::string> items;
    if (path == "/vocabulary") items = kept_words();
    for (const auto& snippet : state().account.snippets().snippets)
      if (path == "/snippets") items.push_back(std::to_string(snippet.id));
    for (const auto& style : state().account.writing_styles())
      if (path == "/styles") items.push_back(style.app_name);
    std::string joined;
    // The comma goes in front of an item once something has been joined: ids 8, 0 and 9 become
    // "8,0,9".
    for (const auto& item : items) joined += (joined.empty() ? "" : ",") + item;
    return joined;
  }

  // The command's answer as compact JSON text, or its error text.
  std::string outcome(const char* command, const char* payload) {
    // Folds both results into one text so that a table can hold either. No JSON text begins with
    // "error: ", so the prefix tells them apart without doubt.
    auto result = invoke(command, payload);
    return result ? json::dump_compact(*result) : "error: " + result.error();
  }
};

TEST_F(UserDataSyncTest, RequestsCarryTheirBodiesAsGivenWithTheBearerToken) {
  // An empty object is a good answer to every command in the table: a missing "words", "snippets"
  // or "styles" reads as an empty list. The loop can therefore require success and look only at
  // the request.
  web_.set_default(Answer::json(200, "{}"));
  struct Case {
    const char* command;
    const char* payload;
    const char* method;
    const char* path;
    const char* body;  // nullptr: none
  };
  // Bodies are compared as text, so member order counts: names go out alphabetically whatever the
  // payload's order, as with replacementText before triggerPhrase. Words travel untouched, with
  // their spaces, duplicates and empty entries. In update_snippet a member that is null or absent
  // is left out of the body, while id keeps its full 64-bit value down to -9223372036854775808. In
  // save_writing_style a preset that is null or absent becomes "formal", and an unfamiliar one
  // such as "odd" passes through.
  const Case cases[] = {
      {"sync_vocabulary", "{}", "GET", "/vocabulary", nullptr},
      {"add_vocabulary", R"({"words":[" a ","a",""]})", "POST", "/vocabulary", R"({"words":[" a ","a",""]})"},
      {"remove_vocabulary", R"({"words":[" a ","a",""]})", "DELETE", "/vocabulary",
       R"({"words":[" a ","a",""]})"},
      {"sync_snippets", "{}", "GET", "/snippets", nullptr},
      {"add_snippet", R"({"triggerPhrase":"t","replacementText":"r"})", "POST", "/snippets",
       R"({"replacementText":"r","triggerPhrase":"t"})"},
      {"update_snippet", R"({"id":7})", "PUT", "/snippets", R"({"id":7})"},
      {"update_snippet", R"({"id":7,"enabled":false})", "PUT", "/snippets", R"({"enabled":false,"id":7})"},
      {"update_snippet",
       R"({"triggerPhrase":null,"replacementText":"r","id":-9223372036854775808,"enabled":true})", "PUT",
       "/snippets", R"({"enabled":true,"id":-9223372036854775808,"replacementText":"r"})"},
      {"update_snippet", R"({"id":7,"triggerPhrase":"t"})", "PUT", "/snippets",
       R"({"id":7,"triggerPhrase":"t"})"},
      {"remove_snippet", R"({"id":7})", "DELETE", "/snippets", R"({"id":7})"},
      {"sync_writing_styles", "{}", "GET", "/styles", nullptr},
      {"save_writing_style", test::style_payload, "POST", "/styles",
       R"({"appMatchers":["slack"],"appName":"Slack","enabled":true,"icon":"slack","preset":"formal","stylePrompt":""})"},
      {"save_writing_style",
       R"({"appName":"","stylePrompt":"p","appMatchers":[],"icon":"i","enabled":false,"preset":null})",
       "POST", "/styles",
       R"({"appMatchers":[],"appName":"","enabled":false,"icon":"i","preset":"formal","stylePrompt":"p"})"},
      {"save_writing_style",
       R"({"appName":"A","stylePrompt":"","appMatchers":["a"],"icon":"i","enabled":true,"preset":"odd"})",
       "POST", "/styles",
       R"({"appMatchers":["a"],"appName":"A","enabled":true,"icon":"i","preset":"odd","stylePrompt":""})"},
      {"delete_writing_style", R"({"appName":"Slack"})", "DELETE", "/styles", R"({"appName":"Slack"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload);
    // Forgets the previous case's request, so that the size check and seen[0] below speak of this
    // command alone.
    web_.clear_requests();
    auto result = invoke(c.command, c.payload);
    ASSERT_TRUE(result.has_value()) << result.error();
    const auto seen = web_.requests();
    // One command makes one request. A retry or a follow-up sync would show up here, and the
    // assertion also guards the seen[0] reads.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].path, c.path);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer jwt-sentinel");
    // nullopt means the header is absent, which is not the same as present with an empty value.
    EXPECT_EQ(seen[0].header("X-Quillo-Platform"), std::nullopt);
    // A nullptr body marks the GET commands, which must send nothing. The Content-Type is checked
    // only where there is a body to describe.
    if (c.body != nullptr) {
      EXPECT_EQ(seen[0].body, c.body);
      EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(seen[0].body, "");
    }
  }
}

TEST_F(UserDataSyncTest, SignedOutEveryWebCommandFailsWithoutARequest) {
  state().account.replace_jwt(std::nullopt, app::SpeechTokenCache::keep);
  // Comes after the sign-out, so old_data_kept() below judges only what the commands do to the
  // data.
  keep_old_data();
  for (const test::WebCommand& c : test::web_commands()) {
    SCOPED_TRACE(c.name);
    // Each command gives the same short text, without the "... failed:" prefix that its web
    // failures carry.
    EXPECT_EQ(invoke(c.name, c.payload), ipc::Result(std::unexpected(std::string("Not authenticated"))));
  }
  // The missing JWT has to be noticed before anything is sent; an unauthenticated request answered
  // with 401 would not pass.
  EXPECT_TRUE(web_.requests().empty());
  EXPECT_TRUE(old_data_kept());
}

TEST_F(UserDataSyncTest, UpdateVocabularySetsTheKeptCopyWithoutARequest) {
  keep_old_data();
  EXPECT_EQ(invoke("update_vocabulary", R"({"words":[" Quillo ","Quillo","two words"]})"),
            ipc::Result(json::OrderedJson(nullptr)));
  const auto kept = state().account.vocabulary();
  // The terms stay exactly as given, with outer spaces and duplicates.
  EXPECT_EQ(kept.terms, (std::vector<std::string>{" Quillo ", "Quillo", "two words"}));
  // The normalized list runs parallel to the terms, index by index. Case and spaces are dropped,
  // so " Quillo " becomes "quillo" and "two words" becomes "twowords". Equal results are not
  // merged, which would shift the indexes.
  EXPECT_EQ(kept.normalized, (std::vector<std::string>{"quillo", "quillo", "twowords"}));
  EXPECT_EQ(invoke("update_vocabulary", R"({"words":[]})"), ipc::Result(json::OrderedJson(nullptr)));
  // An empty list is a valid value that clears the words, not a request to leave them alone.
  EXPECT_TRUE(kept_words().empty());
  EXPECT_FALSE(invoke("update_vocabulary", R"({"words":"x"})").has_value()) << "the command layer refuses";
  // Covers all three calls above: this command changes the local copy only and leaves the service
  // to add_vocabulary and remove_vocabulary.
  EXPECT_TRUE(web_.requests().empty());
}

// Each case starts from the old kept data; a failure must leave all of it and log nothing.
TEST_F(UserDataSyncTest, AnswerShapes) {
  // One scripted answer and all that must follow from it. The method and path are not repeated
  // here, because web_command() looks them up by the command's name.
  struct Case {
    const char* command;
    const char* payload;
    // Among the scripted statuses, 401, 404 and 500 fail as HTTP errors before the body matters. A
    // 302 is neither followed nor refused: its body is read like that of a 200. A 204 passes the
    // status check and then fails in parsing, because its body is empty.
    Answer answer;
    std::string outcome;  // compact JSON, or "error: " and the text's start
    // Snippets are listed in kept order, not answer order. The remove_snippet case answers with
    // ids 0, 9 and 8, whose word counts are 0, 0 and 3, so the kept text is "8,0,9".
    std::string kept;     // after the call: the kept words / snippet ids / style names, joined
    // nullptr demands that nothing at all is logged. That holds for failures and also for
    // successful add and remove commands; only the sync commands report a count.
    const char* logged = nullptr;
  };
  // Failure texts quote the full URL, so the expected ones are put together from the fixture's
  // url() at run time.
  const std::string vocabulary = url("/vocabulary");
  const std::string snippets = url("/snippets");
  const std::string styles = url("/styles");
  // Splices raw text in after the last member of a complete style, so it must begin with a comma.
  // This way a case can add a preset, an unknown member or a second "id", which a JSON builder
  // would not let it repeat.
  const auto style = [](std::string members) {
    return R"({"styles":[{"id":2,"appName":"Slack","stylePrompt":"p","appMatchers":["slack"],"icon":"s","enabled":true)" +
           members + "}]}";
  };
  // The id is raw JSON text, which allows forms such as 1e2 or 9223372036854775808, one above the
  // signed 64-bit maximum. The style has no "preset", so an accepted one comes out as "formal".
  const auto bare_style = [](std::string id) {
    return R"({"styles":[{"id":)" + id +
           R"(,"appName":"A","stylePrompt":"","appMatchers":["a",""],"icon":"i","enabled":false}]})";
  };
  // The three kinds differ in strictness. Vocabulary skips elements that are not strings, and of
  // two "words" members the last one wins. Snippets need an array, but inside it a wrong value
  // falls back to its default: ids 3.5, "12", 1e2 and 9223372036854775808 all become 0, and the
  // bare element 5 becomes an empty snippet. Styles reject the whole answer for one wrong, missing
  // or repeated known member, with its index in the text; a null preset fails although an absent
  // one is fine, and repeated unknown members are ignored.
  const Case cases[] = {
      // vocabulary: the string elements of "words", any other shape an empty list
      {"sync_vocabulary", "{}", Answer::json(200, R"({"words":["a",1,null,"b",{},[]]})"), R"(["a","b"])",
       "a,b", "Vocabulary synced: 2 words"},
      {"sync_vocabulary", "{}", Answer::json(200, R"({"words":null})"), "[]", "",
       "Vocabulary synced: 0 words"},
      {"sync_vocabulary", "{}", Answer::json(200, R"({"words":"x"})"), "[]", "",
       "Vocabulary synced: 0 words"},
      {"sync_vocabulary", "{}", Answer::json(200, "{}"), "[]", "", "Vocabulary synced: 0 words"},
      {"sync_vocabulary", "{}", Answer::json(200, "[]"), "[]", "", "Vocabulary synced: 0 words"},
      {"sync_vocabulary", "{}", Answer::json(200, R"({"words":["x"],"words":["y"]})"), R"(["y"])", "y",
       "Vocabulary synced: 1 words"},
      {"add_vocabulary", R"({"words":["n"]})", Answer::json(200, R"({"words":["old","n"]})"),
       R"(["old","n"])", "old,n"},
      {"sync_vocabulary", "{}", Answer::text(204, ""),
       "error: Vocabulary parse failed: error decoding response body for url (" + vocabulary + ")", "old"},
      {"remove_vocabulary", R"({"words":["old"]})", Answer::json(200, R"({"words":[)"),
       "error: Vocabulary parse failed: error decoding response body for url (" + vocabulary + ")", "old"},
      {"add_vocabulary", R"({"words":["n"]})", Answer::json(401, R"({"words":[]})"),
       "error: Add vocabulary failed: HTTP status client error (401 Unauthorized) for url (" + vocabulary +
           ")",
       "old"},
      {"sync_vocabulary", "{}", Answer::json(302, R"({"words":["z"]})"), R"(["z"])", "z",
       "Vocabulary synced: 1 words"},
      // snippets: no "snippets" is an empty list, one that is no array a deserialize failure
      {"sync_snippets", "{}", Answer::json(200, R"({"snippets":null})"),
       "error: Snippets deserialize failed: member \"snippets\": expected an array, found null", "1"},
      {"add_snippet", R"({"triggerPhrase":"t","replacementText":"r"})",
       Answer::json(200, R"({"snippets":{}})"), "error: Snippets deserialize failed: ", "1"},
      {"sync_snippets", "{}", Answer::json(200, R"({"snippets":[]})"), "[]", "",
       "Snippets synced: 0 snippets"},
      {"sync_snippets", "{}", Answer::json(200, "{}"), "[]", "", "Snippets synced: 0 snippets"},
      {"sync_snippets", "{}", Answer::json(200, "[]"), "[]", "", "Snippets synced: 0 snippets"},
      {"sync_snippets", "{}",
       Answer::json(200, R"({"snippets":[{"id":3.5},{"id":"12"},{"id":9223372036854775808},)"
                         R"({"id":-9223372036854775808},{"id":1e2},{"id":42,"extra":[1]}]})"),
       R"([{"id":0,"trigger":"","normalized":"","replacement":"","word_count":0,"enabled":true},)"
       R"({"id":0,"trigger":"","normalized":"","replacement":"","word_count":0,"enabled":true},)"
       R"({"id":0,"trigger":"","normalized":"","replacement":"","word_count":0,"enabled":true},)"
       R"({"id":-9223372036854775808,"trigger":"","normalized":"","replacement":"","word_count":0,"enabled":true},)"
       R"({"id":0,"trigger":"","normalized":"","replacement":"","word_count":0,"enabled":true},)"
       R"({"id":42,"trigger":"","normalized":"","replacement":"","word_count":0,"enabled":true}])",
       "0,0,0,-9223372036854775808,0,42", "Snippets synced: 6 snippets"},
      {"remove_snippet", R"({"id":1})",
       Answer::json(
           200,
           R"({"snippets":[5,{"id":9,"triggerPhrase":7,"replacementText":false,"enabled":"no"},)"
           R"({"id":8,"triggerPhrase":"My Home Address","replacementText":"1 Main St","enabled":false}]})"),
       R"([{"id":0,"trigger":"","normalized":"","replacement":"","word_count":0,"enabled":true},)"
       R"({"id":9,"trigger":"","normalized":"","replacement":"","word_count":0,"enabled":true},)"
       R"({"id":8,"trigger":"My Home Address","normalized":"myhomeaddress","replacement":"1 Main St",)"
       R"("word_count":3,"enabled":false}])",
       "8,0,9"},
      {"add_snippet", R"({"triggerPhrase":"t","replacementText":"r"})", Answer::json(404, "{}"),
       "error: Add snippet failed: HTTP status client error (404 Not Found) for url (" + snippets + ")", "1"},
      {"update_snippet", R"({"id":1})", Answer::text(204, ""),
       "error: Snippet parse failed: error decoding response body for url (" + snippets + ")", "1"},
      {"sync_snippets", "{}", Answer::text(200, "{} x"),
       "error: Snippets parse failed: error decoding response body for url (" + snippets + ")", "1"},
      // styles: read strictly, one unreadable element fails the whole answer
      {"sync_writing_styles", "{}", Answer::json(200, style(R"(,"preset":"casual")")),
       R"([{"id":2,"appName":"Slack","stylePrompt":"p","appMatchers":["slack"],"icon":"s","enabled":true,"preset":"casual"}])",
       "Slack", "Writing styles synced: 1 styles"},
      {"sync_writing_styles", "{}", Answer::json(200, style(R"(,"unknown":{"a":1},"unknown":2)")),
       R"([{"id":2,"appName":"Slack","stylePrompt":"p","appMatchers":["slack"],"icon":"s","enabled":true,"preset":"formal"}])",
       "Slack", "Writing styles synced: 1 styles"},
      {"sync_writing_styles", "{}", Answer::json(200, R"({"styles":[]})"), "[]", "",
       "Writing styles synced: 0 styles"},
      {"sync_writing_styles", "{}", Answer::json(200, "[]"), "[]", "", "Writing styles synced: 0 styles"},
      {"sync_writing_styles", "{}", Answer::json(200, R"({"styles":null})"),
       "error: Styles deserialize failed: member \"styles\": expected an array, found null", "Old"},
      {"sync_writing_styles", "{}",
       Answer::json(
           200, R"({"styles":[{"id":3,"appName":"A","stylePrompt":"","appMatchers":[],"enabled":true}]})"),
       "error: Styles deserialize failed: styles[0]: missing member \"icon\"", "Old"},
      {"save_writing_style", test::style_payload, Answer::json(200, style(R"(,"preset":null)")),
       "error: Styles deserialize failed: styles[0]: member \"preset\": expected a string, found null",
       "Old"},
      {"sync_writing_styles", "{}", Answer::json(200, style(R"(,"id":"7")")),
       "error: Styles deserialize failed: styles[0]: member \"id\" appears 2 times", "Old"},
      {"sync_writing_styles", "{}", Answer::json(200, style(R"(,"appName":"Again")")),
       "error: Styles deserialize failed: styles[0]: member \"appName\" appears 2 times", "Old"},
      {"delete_writing_style", R"({"appName":"Old"})",
       Answer::json(
           200,
           R"({"styles":[{"id":2,"appName":"B","stylePrompt":"","appMatchers":[],"icon":"i","enabled":true},)"
           R"({"id":"7","appName":"A","stylePrompt":"","appMatchers":[],"icon":"i","enabled":true}]})"),
       "error: Styles deserialize failed: styles[1]: member \"id\": expected a signed 64-bit integer, found "
       "a string",
       "Old"},
      {"sync_writing_styles", "{}", Answer::json(200, bare_style("3.5")),
       "error: Styles deserialize failed: styles[0]: member \"id\": expected a signed 64-bit integer, found "
       "the "
       "number 3.5",
       "Old"},
      {"sync_writing_styles", "{}", Answer::json(200, bare_style("1e2")),
       "error: Styles deserialize failed: styles[0]: member \"id\": expected a signed 64-bit integer", "Old"},
      {"sync_writing_styles", "{}", Answer::json(200, bare_style("9223372036854775808")),
       "error: Styles deserialize failed: styles[0]: member \"id\": expected a signed 64-bit integer", "Old"},
      {"sync_writing_styles", "{}", Answer::json(200, bare_style("-9223372036854775808")),
       R"([{"id":-9223372036854775808,"appName":"A","stylePrompt":"","appMatchers":["a",""],"icon":"i","enabled":false,"preset":"formal"}])",
       "A", "Writing styles synced: 1 styles"},
      {"sync_writing_styles", "{}",
       Answer::json(
           200,
           R"({"styles":[{"id":3,"appName":"A","stylePrompt":"","appMatchers":["a",null],"icon":"i","enabled":true}]})"),
       "error: Styles deserialize failed: styles[0]: member \"appMatchers\": expected strings only, found "
       "null",
       "Old"},
      {"sync_writing_styles", "{}",
       Answer::json(
           200,
           R"({"styles":[{"id":3,"appName":"A","stylePrompt":null,"appMatchers":[],"icon":"i","enabled":true}]})"),
       "error: Styles deserialize failed: styles[0]: member \"stylePrompt\": expected a string, found null",
       "Old"},
      {"sync_writing_styles", "{}", Answer::json(200, R"({"styles":[7]})"),
       "error: Styles deserialize failed: styles[0]: expected an object, found the number 7", "Old"},
      {"save_writing_style", test::style_payload, Answer::json(404, "{}"),
       "error: Save style failed: HTTP status client error (404 Not Found) for url (" + styles + ")", "Old"},
      {"save_writing_style", test::style_payload, Answer::text(204, ""),
       "error: Style parse failed: error decoding response body for url (" + styles + ")", "Old"},
      {"delete_writing_style", R"({"appName":"Old"})", Answer::text(500, "boom"),
       "error: Delete style failed: HTTP status server error (500 Internal Server Error) for url (" + styles +
           ")",
       "Old"},
  };
  for (const Case& c : cases) {
    // The command alone would not identify a case, as many share one, so the trace adds the status
    // and the body.
    SCOPED_TRACE(std::string(c.command) + " answered " + std::to_string(c.answer.status) + " " +
                 c.answer.body);
    const test::WebCommand& command = web_command(c.command);
    // Runs for each case, because a successful one before it has replaced part of the kept data.
    keep_old_data();
    web_.script(command.method, command.path, c.answer);
    // Created after the setup and just before the command, so the records counted below are the
    // command's own.
    log::Capture capture;
    const std::string got = outcome(c.command, c.payload);
    // The expected text doubles as the switch: its prefix decides which set of checks applies.
    if (c.outcome.starts_with("error: ")) {
      // Only the start is compared, since some cases give just the prefix, such as "Snippets
      // deserialize failed: ", and leave the detail open.
      EXPECT_THAT(got, StartsWith(c.outcome));
      // Looks at all the old data, while kept_of() below sees only the kind that belongs to the
      // command's path.
      EXPECT_TRUE(old_data_kept());
    } else {
      // A successful answer has to match in full, including member order and the defaults that
      // were filled in.
      EXPECT_EQ(got, c.outcome);
    }
    // Checked after failures too, where the expected text is simply the old item, for example
    // "old", "1" or "Old".
    EXPECT_EQ(kept_of(command.path), c.kept);
    if (c.logged != nullptr) {
      EXPECT_TRUE(capture.contains(log::Level::info, c.logged));
      // Together with the line above, this means the expected message is the only record, with no
      // warning or debug line beside it.
      EXPECT_EQ(capture.records().size(), 1u);
    } else {
      EXPECT_TRUE(capture.records().empty());
    }
  }
}

TEST_F(UserDataSyncTest, SnippetsGoToThePageInAnswerOrderAndAreKeptMostWordsFirst) {
  // The triggers have 1, 3, 2 and 2 words, so sorting has something to move and also a tie to
  // keep. Snippet 2 has its members in another order, uneven spaces and no "enabled". Snippet 3
  // separates its words with a no-break space, written as a JSON escape.
  web_.script(
      "GET", "/snippets",
      Answer::json(
          200, R"({"snippets":[)"
               R"({"id":1,"triggerPhrase":"brb","replacementText":"be right back","enabled":true},)"
               R"({"replacementText":"1 Main St","triggerPhrase":"  Send  my   Address ","id":2},)"
               R"({"id":3,"triggerPhrase":"sign\u00a0off","replacementText":"Best,\nAda","enabled":false},)"
               R"({"id":4,"triggerPhrase":"my email","replacementText":"ada@example.org"}]})"));
  // The page sees ids 1, 2, 3, 4 as the service sent them. The trigger text stays as typed, while
  // the normalized form drops case and spacing: "  Send  my   Address " gives "sendmyaddress" and
  // counts as 3 words. The no-break space separates words as well, so snippet 3 counts 2. The
  // missing "enabled" reads as true.
  EXPECT_EQ(
      outcome("sync_snippets", "{}"),
      R"([{"id":1,"trigger":"brb","normalized":"brb","replacement":"be right back","word_count":1,"enabled":true},)"
      R"({"id":2,"trigger":"  Send  my   Address ","normalized":"sendmyaddress","replacement":"1 Main St",)"
      R"("word_count":3,"enabled":true},)"
      R"({"id":3,"trigger":"sign off","normalized":"signoff","replacement":"Best,\nAda","word_count":2,)"
      R"("enabled":false},)"
      R"({"id":4,"trigger":"my email","normalized":"myemail","replacement":"ada@example.org","word_count":2,)"
      R"("enabled":true}])");
  // Word counts 3, 2, 2, 1 give the order 2, 3, 4, 1. Snippets 3 and 4 tie, so the sort has to be
  // stable.
  EXPECT_EQ(kept_snippet_ids(), (std::vector<std::int64_t>{2, 3, 4, 1})) << "equal counts keep answer order";
  // The longest trigger is snippet 2 with its 3 words.
  EXPECT_EQ(state().account.snippets().max_word_count, 3u);

  // The kept set is what a dictation expands.
  bool applied = false;
  // The dictated "send my address" differs from the stored trigger in case and spacing, so the
  // match has to work on the normalized form. Three words give way to the replacement, and
  // "please" and "now" stay.
  EXPECT_EQ(formatting::expand_snippets("please send my address now", state().account.snippets(), applied),
            "please 1 Main St now");
  EXPECT_TRUE(applied);
}

}  // namespace
}  // namespace quillo::account

/*
 * Gives tests of the web-service commands a table of calls and a signed-in state to make them
 * from. SetUp writes a JWT into the state before a test body runs. A test that expects a failure
 * first calls keep_old_data to fill three lists, and after the command old_data_kept compares the
 * state with those same seeds. The seeds and the comparison therefore have to change together.
 */
#pragma once
// The sync tests' launch: the account fixture, signed in, with a kept copy of each kind of user
// data that a failed command must leave as it was.
#include <string>
#include <string_view>
#include <vector>

#include "account/account_fixture.hpp"
#include "account/user_data.hpp"
#include "formatting/formatting.hpp"

namespace quillo::test {

// The thirteen commands that call the web service for the user's data, with a valid payload,
// their request and the prefixes of their two failure texts.
struct WebCommand {
  const char* name;
  const char* payload;
  const char* method;
  const char* path;
  // Both texts end in ": " because the reason follows them. Commands on the same data may share a
  // parse prefix, so add_snippet and update_snippet differ only in this one.
  const char* fetch_failed;
  const char* parse_failed;
};

inline constexpr const char* style_payload =
    R"({"appName":"Slack","stylePrompt":"","appMatchers":["slack"],"icon":"slack","enabled":true})";

// The table is built on the first call and then shared by reference. Its rows point at constant
// strings that last for the whole program, so a copied row stays valid.
inline const std::vector<WebCommand>& web_commands() {
  static const std::vector<WebCommand> commands = {
      {"sync_vocabulary", "{}", "GET", "/vocabulary",
       "Vocabulary fetch failed: ", "Vocabulary parse failed: "},
      {"add_vocabulary", R"({"words":["w"]})", "POST", "/vocabulary",
       "Add vocabulary failed: ", "Vocabulary parse failed: "},
      {"remove_vocabulary", R"({"words":["w"]})", "DELETE", "/vocabulary",
       "Remove vocabulary failed: ", "Vocabulary parse failed: "},
      {"sync_snippets", "{}", "GET", "/snippets", "Snippets fetch failed: ", "Snippets parse failed: "},
      {"add_snippet", R"({"triggerPhrase":"t","replacementText":"r"})", "POST", "/snippets",
       "Add snippet failed: ", "Snippet parse failed: "},
      {"update_snippet", R"({"id":7})", "PUT", "/snippets",
       "Update snippet failed: ", "Snippet parse failed: "},
      {"remove_snippet", R"({"id":7})", "DELETE", "/snippets",
       "Remove snippet failed: ", "Snippet parse failed: "},
      {"sync_writing_styles", "{}", "GET", "/styles", "Styles fetch failed: ", "Styles parse failed: "},
      {"save_writing_style", style_payload, "POST", "/styles", "Save style failed: ", "Style parse failed: "},
      {"delete_writing_style", R"({"appName":"Slack"})", "DELETE", "/styles",
       "Delete style failed: ", "Style parse failed: "},
      {"fetch_user_profile", "{}", "GET", "/me", "Profile fetch failed: ", "Profile parse failed: "},
      {"fetch_user_stats", "{}", "GET", "/usage/stats", "Stats fetch failed: ", "Stats parse failed: "},
      {"fetch_referral_data", "{}", "GET", "/referrals",
       "Referral fetch failed: ", "Referral parse failed: "},
  };
  return commands;
}

class SyncTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    // Writing the JWT straight into the state, rather than through set_jwt, starts no speech-token
    // pre-fetch that would turn up among a test's requests.
    state().account.replace_jwt("jwt-sentinel", app::SpeechTokenCache::keep);
  }

  // One old item in each kept list.
  void keep_old_data() {
    state().account.set_vocabulary_terms({"old"});
    formatting::SnippetSet set;
    // The trigger "old one" has two words on purpose: the set derives max_word_count from it, and
    // old_data_kept expects 2.
    formatting::build_snippet_set(
        set, {account::read_snippet(
                 json::OrderedJson{{"id", 1}, {"triggerPhrase", "old one"}, {"replacementText", "r"}})});
    state().account.set_snippets(std::move(set));
    state().account.set_writing_styles({old_style()});
  }

  static account::WritingStyle old_style() {
    return account::WritingStyle{.id = 1, .app_name = "Old", .app_matchers = {"old"}, .icon = "o"};
  }

  std::vector<std::string> kept_words() { return state().account.vocabulary().terms; }
  std::vector<std::int64_t> kept_snippet_ids() {
    std::vector<std::int64_t> ids;
    for (const auto& s : state().account.snippets().snippets) ids.push_back(s.id);
    return ids;
  }

  // Whole vectors are compared, so an added, missing or reordered item counts as a change. The
  // word count is checked beside the ids because it is derived data that a half-finished
  // replacement could alter alone.
  bool old_data_kept() {
    return kept_words() == std::vector<std::string>{"old"} &&
           kept_snippet_ids() == std::vector<std::int64_t>{1} &&
           state().account.snippets().max_word_count == 2 &&
           state().account.writing_styles() == std::vector<account::WritingStyle>{old_style()};
  }

  std::string url(std::string_view path) const { return web_.base_url() + std::string(path); }
};

}  // namespace quillo::test

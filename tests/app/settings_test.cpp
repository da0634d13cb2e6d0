/*
 * Checks the way settings travel between settings.json and an AppState. load_settings takes no
 * state and builds its result from the file, while the setters change the value in memory and then
 * write the file, so the tests compare the two sides separately. The tests that watch the log open
 * their log::Capture after preparing files and state, which leaves only the records of the calls
 * under test. Changing the language, provider or model must also drop the cached STT token, so
 * those tests put one in the account first. The last two tests run setters from two threads on one
 * shared state.
 */
#include "app/settings.hpp"

#include <latch>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app_fixture.hpp"
#include "app/app_state.hpp"
#include "log/log.hpp"
#include "support/account_session_fixture.hpp"

namespace quillo::app {
namespace {

namespace fs = std::filesystem;

// block_settings_file has to run while no settings.json file exists, since a folder cannot be
// created over a file. Removing the empty folder lets saves succeed again.
class SettingsTest : public test::AppStateTest {
 protected:
  // Puts a folder where settings.json belongs, so every save fails (tests run as root, so file
  // permissions would not).
  void block_settings_file() { std::filesystem::create_directories(data_dir() / "settings.json"); }
};

// A string that is not a valid language falls back to "en" without a log line; only damaged files
// and members of the wrong type are reported, as the later tests show.
TEST_F(SettingsTest, LoadTakesEachValidKeyAndDefaultsTheRest) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    Settings expected;
  };
  // Settings are listed as context_awareness, autostart_initialized, language,
  // auto_update_on_launch, with defaults true, false, "en", true. "auto" is accepted although it
  // has four letters, while "engl" is not.
  const Case cases[] = {
      {"no file", std::nullopt, Settings{}},
      {"repeated key keeps the last", R"({"language":"fr","language":"de"})",
       Settings{true, false, "de", true}},
      {"upper-case language", R"({"language":"EN"})", Settings{}},
      {"three letters", R"({"language":"deu"})", Settings{true, false, "deu", true}},
      {"auto", R"({"language":"auto"})", Settings{true, false, "auto", true}},
      {"four letters", R"({"language":"engl"})", Settings{}},
      {"every key",
       R"({"context_awareness":false,"autostart_initialized":true,"language":"fr","auto_update_on_launch":false,"x":1})",
       Settings{false, true, "fr", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a case that has no file would read the one left by the case before it.
    std::filesystem::remove(data_dir() / "settings.json");
    if (c.file) write_data_file("settings.json", *c.file);
    log::Capture capture;
    EXPECT_EQ(load_settings(), c.expected);
    EXPECT_TRUE(capture.records().empty());
  }
}

// A file that exists but holds no settings object: the user's values are kept aside (they are
// lost at the next save otherwise) and start at login is not taken for a first launch.
TEST_F(SettingsTest, DamagedFileIsKeptAsideAndIsNoFirstLaunch) {
  const fs::path file = data_dir() / "settings.json";
  const fs::path copy = data_dir() / "settings.json.bad";
  const std::string user_values =
      R"({"auto_update_on_launch":false,"autostart_initialized":true,"context_awareness":false,"language":"de"})";
  // Equal to the defaults except for autostart_initialized. A plain Settings{} would have false
  // there, which stands for a first launch.
  Settings not_first_launch;
  not_first_launch.autostart_initialized = true;
  struct Case {
    const char* name;
    std::string file;
    const char* why;
  };
  // Nothing is salvaged from a damaged file. The first 40 bytes of user_values end inside the
  // second key, after a complete "auto_update_on_launch":false, yet the expected result has true
  // there. The NUL case passes a length of 2 because the string would otherwise end at the NUL and
  // the case would test an undamaged file.
  const Case cases[] = {
      {"truncated", user_values.substr(0, 40), "parse error"},
      {"not UTF-8", user_values + "\xFF", "not valid UTF-8"},
      {"a Latin-1 language",
       R"({"language":"d)"
       "\xE9"
       R"("})",
       "not valid UTF-8"},
      {"an array", "[" + user_values + "]", "not a JSON object"},
      {"null", "null", "not a JSON object"},
      {"text after a NUL byte", user_values + std::string("\0x", 2), "unexpected NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(copy);
    // An older copy is already in place, so the comparison below also shows that a new copy
    // replaces it.
    write_data_file("settings.json.bad", "an older copy");
    write_data_file("settings.json", c.file);
    log::Capture capture;
    EXPECT_EQ(load_settings(), not_first_launch);
    EXPECT_EQ(read_data_file("settings.json.bad"), c.file);
    EXPECT_EQ(read_data_file("settings.json"), c.file);  // left alone until the next save
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].level, log::Level::warn);
    EXPECT_THAT(capture.records()[0].message, ::testing::HasSubstr(c.why));
    EXPECT_THAT(capture.records()[0].message, ::testing::HasSubstr("kept a copy as " + copy.string()));
  }

  // Something that is not a file: nothing to copy, still one line and no first launch.
  fs::remove(file);
  // The last case left a copy here, which would make the check that none is kept fail.
  fs::remove(copy);
  fs::create_directories(file);
  log::Capture capture;
  EXPECT_EQ(load_settings(), not_first_launch);
  EXPECT_FALSE(fs::exists(copy));
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_THAT(capture.records()[0].message, ::testing::HasSubstr("it is a folder"));
  EXPECT_THAT(capture.records()[0].message, ::testing::HasSubstr("no copy kept"));
}

// A member of the wrong type takes its default and would be replaced at the next save: the
// user's file is kept aside first, with a warning, and the members the program does not know
// stay in the file through every save.
TEST_F(SettingsTest, WrongTypesAreKeptAsideAndUnknownMembersKept) {
  const fs::path copy = data_dir() / "settings.json.bad";
  struct Case {
    const char* name;
    std::string file;
    Settings expected;
    const char* why;
  };
  // Only the member of the wrong type falls back: with "language":5 the false beside it is still
  // taken. autostart_initialized stays at its default false here, unlike for a file that holds no
  // object at all.
  const Case cases[] = {
      {"a string false is no boolean", R"({"context_awareness":"false","theme":"dark"})", Settings{},
       R"(member "context_awareness": expected a boolean, found a string)"},
      {"a number language", R"({"language":5,"context_awareness":false})", Settings{false, false, "en", true},
       R"(member "language": expected a string, found the number 5)"},
      {"null", R"({"auto_update_on_launch":null})", Settings{},
       R"(member "auto_update_on_launch": expected a boolean, found null)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(copy);
    write_data_file("settings.json", c.file);
    log::Capture capture;
    EXPECT_EQ(load_settings(), c.expected);
    // The copy is the whole original text, so it includes the value that was refused.
    EXPECT_EQ(read_data_file("settings.json.bad"), c.file);
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].level, log::Level::warn);
    EXPECT_EQ(capture.records()[0].message, "settings.json cannot be read as settings (" +
                                                std::string(c.why) + "); kept a copy as " + copy.string() +
                                                ", using defaults for it");
  }

  // The file mixes a wrong type with two unknown members, one nested and one null. After the save,
  // "yes" has become the true held in memory, and the unknown members are sorted in among the
  // known ones, "a" first and "zoom" last.
  write_data_file("settings.json", R"({"zoom":{"level":[1,2]},"context_awareness":"yes","a":null})");
  auto state = make_state();
  ASSERT_TRUE(set_language(*state, "fr").has_value());
  EXPECT_EQ(read_data_file("settings.json"),
            R"({"a":null,"auto_update_on_launch":true,"autostart_initialized":true,"context_awareness":true,)"
            R"("language":"fr","zoom":{"level":[1,2]}})");
  // A second save starts from what the first one wrote, so the unknown members must survive being
  // read and written again.
  ASSERT_TRUE(set_context_awareness(*state, false).has_value());
  EXPECT_EQ(
      read_data_file("settings.json"),
      R"({"a":null,"auto_update_on_launch":true,"autostart_initialized":true,"context_awareness":false,)"
      R"("language":"fr","zoom":{"level":[1,2]}})");
}

// A file far larger than four settings is never read whole: it is moved aside and the defaults
// are used; the next save writes a fresh file.
TEST_F(SettingsTest, AnOversizedFileIsMovedAsideUnread) {
  const fs::path copy = data_dir() / "settings.json.bad";
  // The padding alone is 65536 bytes and the JSON around it adds 26, so the file is just over the
  // limit. It is valid JSON with "language":"de", so getting "en" back shows that its content was
  // not used.
  std::string huge = R"({"language":"de","pad":")" + std::string(64 * 1024, 'x') + R"("})";
  write_data_file("settings.json", huge);
  Settings not_first_launch;
  not_first_launch.autostart_initialized = true;
  log::Capture capture;
  EXPECT_EQ(load_settings(), not_first_launch);
  // Moved, not copied as a damaged file is, so no settings.json remains after the load.
  EXPECT_FALSE(fs::exists(data_dir() / "settings.json"));
  EXPECT_EQ(read_data_file("settings.json.bad"), huge);
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].message,
            "settings.json cannot be read as settings (larger than 65536 bytes); "
            "moved it aside as " +
                copy.string() + ", using defaults");

  // A save that meets one again does not read it, and replaces it.
  write_data_file("settings.json", huge);
  // The "pad" member is missing from the result: a save keeps unknown members only from a file it
  // reads.
  ASSERT_TRUE(save_settings(true, "en", true).has_value());
  EXPECT_EQ(
      read_data_file("settings.json"),
      R"({"auto_update_on_launch":true,"autostart_initialized":true,"context_awareness":true,"language":"en"})");
}

// Length alone does not decide: "é" is two bytes in UTF-8 and "en " is three characters, but
// neither consists of lower-case ASCII letters.
TEST(IsValidLanguage, AutoOrTwoOrThreeLowerCaseLetters) {
  for (const char* ok : {"auto", "en", "deu"}) EXPECT_TRUE(is_valid_language(ok)) << ok;
  for (const char* bad : {"", "e", "EN", "engl", "e1", "é", "Auto", "en "})
    EXPECT_FALSE(is_valid_language(bad)) << bad;
}

// One changed setting writes all four keys. autostart_initialized is written as true although the
// default in memory is false.
TEST_F(SettingsTest, FirstSaveWritesAllFourKeysCompactAndSorted) {
  auto state = make_state();
  log::Capture capture;
  ASSERT_TRUE(set_context_awareness(*state, false).has_value());
  EXPECT_EQ(
      read_data_file("settings.json"),
      R"({"auto_update_on_launch":true,"autostart_initialized":true,"context_awareness":false,"language":"en"})");
  EXPECT_FALSE(get_context_awareness(*state));
  EXPECT_TRUE(capture.contains(log::Level::info, "Context awareness disabled"));
  // Only the file itself is left in the folder: the temporary file was renamed over it.
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(data_dir()), std::filesystem::directory_iterator()),
      1);
}

TEST_F(SettingsTest, InvalidLanguageChangesNothing) {
  auto state = make_state();
  // Written after the state is built and different from its "en", so a change to either the file
  // or memory would show.
  write_data_file("settings.json", R"({"language":"fr"})");
  test::cache_stt_token(state->account, token(), runtime::now());
  log::Capture capture;
  EXPECT_EQ(set_language(*state, "EN").error(), "Invalid language: EN");
  EXPECT_EQ(read_data_file("settings.json"), R"({"language":"fr"})");
  EXPECT_TRUE(state->account.cached_stt_token().has_value());
  EXPECT_EQ(get_language(*state), "en");
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(SettingsTest, SetLanguageSavesAndDropsTheCachedToken) {
  // The values differ from the defaults, so the saved text shows that the untouched settings come
  // from memory. Only autostart_initialized differs from it: false here, true in the file.
  auto state = make_state(Settings{false, false, "en", false});
  test::cache_stt_token(state->account, token(), runtime::now());
  log::Capture capture;
  ASSERT_TRUE(set_language(*state, "de").has_value());
  EXPECT_EQ(
      read_data_file("settings.json"),
      R"({"auto_update_on_launch":false,"autostart_initialized":true,"context_awareness":false,"language":"de"})");
  EXPECT_FALSE(state->account.cached_stt_token().has_value());
  EXPECT_TRUE(capture.contains(log::Level::info, "Language set to de"));
}

// A setter changes memory before it saves and does not roll back on failure, so the caller gets an
// error while the new value is already in use.
TEST_F(SettingsTest, FailedSavesAreReturnedAndKeepTheNewValueInMemory) {
  auto state = make_state();
  block_settings_file();
  test::cache_stt_token(state->account, token(), runtime::now());
  log::Capture capture;

  const auto language = set_language(*state, "de");
  ASSERT_FALSE(language.has_value());
  EXPECT_TRUE(language.error().starts_with("Failed to save settings: ")) << language.error();
  EXPECT_EQ(get_language(*state), "de");
  // The token goes even though the save failed, because the language in memory has changed.
  EXPECT_FALSE(state->account.cached_stt_token().has_value());
  EXPECT_TRUE(capture.contains(log::Level::error, language.error()));

  const auto context = set_context_awareness(*state, false);
  ASSERT_FALSE(context.has_value());
  EXPECT_TRUE(context.error().starts_with("Failed to save settings: "));
  EXPECT_FALSE(get_context_awareness(*state));
  EXPECT_TRUE(capture.contains(log::Level::error, context.error()));

  // Drops the two errors logged above. set_auto_update_on_launch only returns its failure and logs
  // nothing, unlike the other two setters.
  capture.clear();
  const auto update = set_auto_update_on_launch(*state, false);
  ASSERT_FALSE(update.has_value());
  EXPECT_TRUE(update.error().starts_with("Failed to save settings: "));
  EXPECT_FALSE(get_auto_update_on_launch(*state));
  EXPECT_TRUE(capture.records().empty());

  // The next successful save writes everything memory holds.
  std::filesystem::remove(data_dir() / "settings.json");
  // The file gets "de" and false from the two saves that failed earlier, along with the value set
  // now.
  ASSERT_TRUE(set_auto_update_on_launch(*state, true).has_value());
  EXPECT_EQ(
      read_data_file("settings.json"),
      R"({"auto_update_on_launch":true,"autostart_initialized":true,"context_awareness":false,"language":"de"})");
  EXPECT_TRUE(capture.contains(log::Level::info, "Auto-install updates on launch enabled"));
}

// Provider names are matched with their case, and std::nullopt removes the override. Model names
// are not checked, so set_speech_model has no error to return.
TEST_F(SettingsTest, ProviderAndModelOverridesAreCheckedLoggedAndNeverSaved) {
  auto state = make_state();
  log::Capture capture;
  EXPECT_EQ(set_stt_provider(*state, "AssemblyAI").error(),
            "Invalid provider: AssemblyAI. Must be 'assemblyai'.");
  EXPECT_EQ(get_stt_provider(*state), std::nullopt);

  ASSERT_TRUE(set_stt_provider(*state, "assemblyai").has_value());
  EXPECT_EQ(get_stt_provider(*state), "assemblyai");
  test::cache_stt_token(state->account, token(), runtime::now());
  ASSERT_TRUE(set_stt_provider(*state, std::nullopt).has_value());
  EXPECT_EQ(get_stt_provider(*state), std::nullopt);
  EXPECT_FALSE(state->account.cached_stt_token().has_value());

  test::cache_stt_token(state->account, token(), runtime::now());
  set_speech_model(*state, "any model at all");
  EXPECT_EQ(get_speech_model(*state), "any model at all");
  EXPECT_FALSE(state->account.cached_stt_token().has_value());

  // The whole log is compared, so the refused "AssemblyAI" must have left no line.
  const std::vector<std::string> lines{
      "STT provider override set to Some(\"assemblyai\")",
      "STT provider override set to None",
      "Speech model override set to Some(\"any model at all\")",
  };
  std::vector<std::string> logged;
  for (const auto& r : capture.records()) logged.push_back(r.message);
  EXPECT_EQ(logged, lines);
  EXPECT_FALSE(data_file_exists("settings.json"));
}

// Each thread flips its own setting 50 times, ending on false and "fr". If a save could write an
// older snapshot after a newer one, the file would end up behind memory.
TEST_F(SettingsTest, ConcurrentSavesLeaveTheFileAsMemoryHoldsIt) {
  auto state = make_state();
  // Keeps the log lines of the many saves off the test output. The switch is not tied to this
  // test's scope, so it is turned back on after the joins.
  log::set_stdout_enabled(false);
  std::thread a([&] {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(set_context_awareness(*state, i % 2 == 0).has_value());
  });
  std::thread b([&] {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(set_language(*state, i % 2 == 0 ? "de" : "fr").has_value());
  });
  a.join();
  b.join();
  log::set_stdout_enabled(true);
  // Read only after both joins, when no save can still be under way.
  const Settings saved = load_settings();
  EXPECT_EQ(saved.context_awareness, get_context_awareness(*state));
  EXPECT_EQ(saved.language, get_language(*state));
}

// Two changes of different settings that start together: whichever save ends last writes the
// other's value too, since each writes what the settings held after its own change.
TEST_F(SettingsTest, TwoChangesAtOnceEndWithBothInTheFile) {
  auto state = make_state();
  log::set_stdout_enabled(false);
  // The values alternate, true and "de" in even rounds, false and "fr" in odd ones. From round 1
  // on, a lost change therefore shows up as the value of the round before.
  for (int round = 0; round < 200; ++round) {
    const bool awareness = round % 2 == 0;
    const std::string language = round % 2 == 0 ? "de" : "fr";
    // Holds both threads until the second has arrived, so the setters overlap as closely as
    // possible. A latch cannot be reset, so each round needs a new one.
    std::latch go(2);
    std::thread a([&] {
      go.arrive_and_wait();
      ASSERT_TRUE(set_context_awareness(*state, awareness).has_value());
    });
    std::thread b([&] {
      go.arrive_and_wait();
      ASSERT_TRUE(set_language(*state, language).has_value());
    });
    a.join();
    b.join();
    const Settings saved = load_settings();
    ASSERT_EQ(saved.context_awareness, awareness) << "round " << round;
    ASSERT_EQ(saved.language, language) << "round " << round;
  }
  log::set_stdout_enabled(true);
}

}  // namespace
}  // namespace quillo::app

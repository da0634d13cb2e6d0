/*
 * Checks how hotkey texts are parsed, normalized, compared and split into bindings, and how
 * hotkeys.json is loaded. The text functions run on tables of inputs and touch no file. The
 * LoadHotkeys tests put a file into the data folder, call the loader, then compare its answer, the
 * captured log lines and the bytes left on disk. A load thus has three results to keep stable: the
 * bindings, the warning and the untouched user file.
 */
#include "hotkeys/config.hpp"

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "platform/temp_folder.hpp"

namespace quillo::hotkeys {
namespace {

// The load tests count log lines with this text, so it has to change together with the loader's
// message.
constexpr std::string_view warning =
    "Invalid, duplicate, or conflicting hotkeys in hotkeys.json, resetting to defaults";

// A text that does not parse fails the expectation but still yields a default shortcut, so the
// calling test goes on instead of reading an empty optional.
platform::Shortcut shortcut(std::string_view text) {
  auto parsed = platform::parse_shortcut(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(platform::Shortcut{});
}

TEST(ParseHotkey, SplitsTrimsAndKeepsTheKeyAsWritten) {
  struct Case {
    const char* text;
    std::optional<ParsedShortcut> expected;
  };
  // The flags after the key stand for Ctrl, Shift, Alt and Win, in that order. A text without a
  // modifier gives nullopt, even for a known key such as "space", while modifiers without a key
  // parse with an empty key. The empty pieces of "ctrl++" do not count as a key.
  const Case cases[] = {
      {" Ctrl + Shift + K ", ParsedShortcut{"K", true, true, false, false}},
      {"control+alt+KeyV", ParsedShortcut{"KeyV", true, false, true, false}},
      {"alt+win", ParsedShortcut{"", false, false, true, true}},
      {"ctrl+", ParsedShortcut{"", true, false, false, false}},
      {"ctrl++", ParsedShortcut{"", true, false, false, false}},
      {"ctrl+a+shift+b", ParsedShortcut{"b", true, true, false, false}},  // the last key wins
      {"OPTION+cmd+x", ParsedShortcut{"x", false, false, true, true}},
      {"a", std::nullopt},
      {"space", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_hotkey(c.text), c.expected) << c.text;
}

TEST(NormalizeHotkey, LowerCasesAsciiAndRenamesModifiersInsideWords) {
  EXPECT_EQ(normalize_hotkey("CONTROL+Alt+Enter"), "ctrl+alt+enter");
  EXPECT_EQ(normalize_hotkey("Win+Meta+Command+x"), "super+super+super+x");
  // The rename works on plain substrings, not on whole words between plus signs, so the "win"
  // inside "darwin" turns into "super".
  EXPECT_EQ(normalize_hotkey("ctrl+darwin"), "ctrl+darsuper");
  // Left to right, each rename over the result of the one before.
  EXPECT_EQ(normalize_hotkey("CONTROLWINMETACOMMAND"), "ctrlsupersupersuper");
  // Only the inner match is replaced: "c" + "control" + "ontrol" becomes "c" + "ctrl" + "ontrol",
  // and "w" + "win" + "in" becomes "wsuperin".
  EXPECT_EQ(normalize_hotkey("ccontrolontrol+wwinin"), "cctrlontrol+wsuperin");
  // Lower-casing stops at ASCII: the Q changes, the Ä keeps its bytes.
  EXPECT_EQ(normalize_hotkey("Ä+Q"), "Ä+q");
}

TEST(HotkeysConflict, ModifierOnlyAgainstItsSupersets) {
  struct Case {
    const char* a;
    const char* b;
    bool conflict;
  };
  // A conflict needs one side without a key whose modifiers are a strict subset of the other
  // side's, whichever comes first. Equal texts give false here, so load_hotkeys needs its own
  // check for duplicates, which FileCases covers.
  const Case cases[] = {
      {"ctrl+shift", "ctrl+shift+enter", true},
      {"ctrl+shift+enter", "ctrl+shift", true},
      {"ctrl+shift", "ctrl+alt+v", false},
      {"ctrl", "ctrl+shift", true},
      {"ctrl+shift", "ctrl+shift", false},  // equal modifier-only sets pass
      {"ctrl+alt+v", "ctrl+alt+v", false},  // two keyed shortcuts never clash here
      {"ctrl+shift", "", false},
      {"ctrl+shift", "a", false},  // does not parse
      {"alt", "ctrl+shift", false},
  };
  for (const Case& c : cases) EXPECT_EQ(hotkeys_conflict(c.a, c.b), c.conflict) << c.a << " / " << c.b;
}

TEST(Kinds, FnIsDecidedByThePrefixAlone) {
  EXPECT_TRUE(is_fn_shortcut("fn"));
  EXPECT_TRUE(is_fn_shortcut("FN+ctrl"));
  EXPECT_TRUE(is_fn_shortcut("fnord"));
  EXPECT_FALSE(is_fn_shortcut("f"));
  EXPECT_FALSE(is_fn_shortcut("ctrl+fn"));
  EXPECT_TRUE(is_modifier_only("ctrl+shift"));
  EXPECT_FALSE(is_modifier_only("ctrl+shift+k"));
  // A bare key has no modifier and does not parse, so it is not modifier-only either.
  EXPECT_FALSE(is_modifier_only("k"));
}

TEST(SplitHotkeyConfig, DefaultsGiveTheFallbackForModifierOnlyDictation) {
  // The default dictation has no key, so its text goes to modifier_only_bindings while
  // dictation_hotkey still gets a keyed fallback, shift+control+Enter. current_hotkey_string must
  // prefer the map entry, or the fallback would be shown as the user's choice.
  const HotkeyBindings b = split_hotkey_config(default_hotkeys());
  EXPECT_TRUE(b.fn_bindings.empty());
  EXPECT_EQ(b.modifier_only_bindings, (std::map<std::string, std::string>{{"dictation", "ctrl+shift"}}));
  EXPECT_EQ(b.dictation_hotkey.to_string(), "shift+control+Enter");
  EXPECT_EQ(b.command_hotkey.to_string(), "control+alt+super+Enter");
  ASSERT_TRUE(b.handsfree_hotkey && b.paste_hotkey);
  EXPECT_EQ(b.handsfree_hotkey->to_string(), "control+alt+Space");
  EXPECT_EQ(b.paste_hotkey->to_string(), "control+alt+KeyV");
  EXPECT_EQ(current_hotkey_string(b.modifier_only_bindings, b.fn_bindings, "dictation", b.dictation_hotkey),
            "ctrl+shift");
  EXPECT_EQ(current_hotkey_string(b.modifier_only_bindings, b.fn_bindings, "paste", b.paste_hotkey),
            "control+alt+KeyV");
  // With no map entry and no shortcut the answer is an empty text.
  EXPECT_EQ(current_hotkey_string(b.modifier_only_bindings, b.fn_bindings, "paste", std::nullopt), "");
}

class LoadHotkeys : public test::TempFolderTest {};

TEST_F(LoadHotkeys, FileCases) {
  const HotkeyConfig d = default_hotkeys();
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    HotkeyConfig expected;
    bool warns;
  };
  // Absent members are filled with defaults before the checks, so {"dictation":"ctrl+alt"} clashes
  // with the default command, whose modifiers include Ctrl and Alt. A clash, duplicate or unknown
  // key resets all four, not just the faulty one. The migration needs all four old values,
  // compared without regard to case or modifier spelling, and replaces the command alone:
  // "Ctrl+Shift" stays as written.
  const Case cases[] = {
      {"no file", std::nullopt, d, false},
      {"old default set migrates",
       R"({"dictation":"ctrl+shift","command":"ctrl+alt+enter","handsfree":"ctrl+alt+space","paste":"ctrl+alt+v"})",
       {"ctrl+shift", "ctrl+super+alt+enter", "ctrl+alt+space", "ctrl+alt+v"},
       false},
      {"old set in other letter case migrates",
       R"({"dictation":"Ctrl+Shift","command":"CONTROL+alt+enter","handsfree":"ctrl+alt+space","paste":"ctrl+alt+v"})",
       {"Ctrl+Shift", "ctrl+super+alt+enter", "ctrl+alt+space", "ctrl+alt+v"},
       false},
      {"another paste keeps the old command",
       R"({"dictation":"ctrl+shift","command":"ctrl+alt+enter","handsfree":"ctrl+alt+space","paste":"ctrl+alt+b"})",
       {"ctrl+shift", "ctrl+alt+enter", "ctrl+alt+space", "ctrl+alt+b"},
       false},
      {"dictation clashing with the default command", R"({"dictation":"ctrl+alt"})", d, true},
      {"unknown key", R"({"dictation":"ctrl+shift+foo"})", d, true},
      {"a number keeps that default only",
       R"({"dictation":7,"paste":"ctrl+alt+b"})",
       {"ctrl+shift", d.command, d.handsfree, "ctrl+alt+b"},
       false},
      {"empty handsfree", R"({"handsfree":""})", {d.dictation, d.command, "", d.paste}, false},
      // Modifier-only shortcuts of the same modifiers are one chord, in any order or spelling.
      {"equal modifier-only dictation and command", R"({"command":"ctrl+shift"})", d, true},
      {"modifier-only handsfree in another order", R"({"handsfree":"shift+ctrl"})", d, true},
      {"modifier-only paste in another spelling", R"({"paste":"Control + Shift"})", d, true},
      {"modifier-only shortcuts of other modifiers pass",
       R"({"handsfree":"alt+shift"})",
       {d.dictation, d.command, "alt+shift", d.paste},
       false},
      {"two modifier-only shortcuts besides dictation", R"({"handsfree":"alt+shift","paste":"Shift+Alt"})", d,
       true},
      {"same keyed dictation and command", R"({"dictation":"ctrl+alt+k","command":"alt+ctrl+K"})", d, true},
      {"Fn texts equal but for case", R"({"dictation":"fn+a","command":"FN+A"})", d, true},
      {"writer's text form",
       R"({"paste":"control+alt+KeyV"})",
       {d.dictation, d.command, d.handsfree, "control+alt+KeyV"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one data folder, so what the row before wrote must go first.
    std::filesystem::remove(data_dir() / "hotkeys.json");
    if (c.file) write_data_file("hotkeys.json", *c.file);
    log::Capture capture;
    EXPECT_EQ(load_hotkeys(), c.expected);
    EXPECT_EQ(capture.count(warning), c.warns ? 1u : 0u);
    // Together with the count above this rules out further log lines: a row that does not warn
    // must be silent.
    EXPECT_EQ(capture.records().size(), c.warns ? 1u : 0u);
    if (c.file) {
      EXPECT_EQ(read_data_file("hotkeys.json"), *c.file);  // never rewritten
    }
  }
}

// A file that is no hotkeys object gives the defaults, kept as hotkeys.json.bad with one warn
// line; the file itself stays as it was.
TEST_F(LoadHotkeys, ADamagedFileIsKeptAsideWithAWarning) {
  const std::string kept_line = "kept a copy as " + (data_dir() / "hotkeys.json.bad").string();
  // The row with the \xff byte is an ordinary literal because a raw one would keep the backslash
  // and letters as text.
  const std::pair<const char*, std::string> cases[] = {
      {"not JSON", "{dictation"},
      {"not an object", R"(["ctrl+alt"])"},
      {"not UTF-8", "{\"paste\":\"ctrl+alt+\xff\"}"},
      {"cut short", R"({"dictation":"ctrl+sh)"},
  };
  for (const auto& [name, file] : cases) {
    SCOPED_TRACE(name);
    // Without this, a copy left by the row before could pass for this row's.
    std::filesystem::remove(data_dir() / "hotkeys.json.bad");
    write_data_file("hotkeys.json", file);
    log::Capture capture;
    EXPECT_EQ(load_hotkeys(), default_hotkeys());
    // An assertion, since the next lines index the first record.
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].level, log::Level::warn);
    EXPECT_TRUE(capture.records()[0].message.starts_with("hotkeys.json cannot be read as hotkeys ("));
    EXPECT_NE(capture.records()[0].message.find(kept_line), std::string::npos);
    EXPECT_EQ(read_data_file("hotkeys.json"), file);
    EXPECT_EQ(read_data_file("hotkeys.json.bad"), file);
  }

  // Something other than a file: nothing to copy, said so.
  std::filesystem::remove(data_dir() / "hotkeys.json");
  // create_directories cannot make a folder where a regular file has the same name, so the last
  // row's file had to be removed first.
  std::filesystem::create_directories(data_dir() / "hotkeys.json" / "inner");
  log::Capture capture;
  EXPECT_EQ(load_hotkeys(), default_hotkeys());
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_NE(capture.records()[0].message.find("no copy kept: not a regular file"), std::string::npos);
}

// A file far larger than four shortcuts is not read: the reset warning, the defaults, a copy.
TEST_F(LoadHotkeys, AnOversizedFileIsRefusedUnread) {
  // The JSON is valid and its dictation differs from the default, so getting the defaults shows
  // that the size alone decided: 70 * 1024 = 71680 spaces, above 65536.
  std::string file = R"({"dictation":"ctrl+alt+k","pad":")" + std::string(70 * 1024, ' ') + R"("})";
  write_data_file("hotkeys.json", file);
  log::Capture capture;
  EXPECT_EQ(load_hotkeys(), default_hotkeys());
  EXPECT_EQ(capture.count(warning), 1u);
  EXPECT_EQ(capture.count_containing("cannot be read as hotkeys (larger than 65536 bytes); kept a copy"), 1u);
  EXPECT_EQ(read_data_file("hotkeys.json.bad"), file);

  // Just under the limit it is read as usual.
  file = R"({"dictation":"ctrl+alt+k","pad":")" + std::string(60 * 1024, ' ') + R"("})";
  // 61440 spaces plus 35 other characters make 61475 bytes, below 65536. The unknown "pad" member
  // does no harm.
  write_data_file("hotkeys.json", file);
  EXPECT_EQ(load_hotkeys().dictation, "ctrl+alt+k");
}

TEST_F(LoadHotkeys, FnDictationUsesTheFallbackGlobalShortcut) {
  write_data_file("hotkeys.json", R"({"dictation":"fn"})");
  const HotkeyBindings b = load_hotkey_config();
  // An Fn text is kept in fn_bindings as written, and dictation_hotkey takes the same fallback as
  // for a modifier-only dictation.
  EXPECT_EQ(b.fn_bindings, (std::map<std::string, std::string>{{"dictation", "fn"}}));
  EXPECT_TRUE(b.modifier_only_bindings.empty());
  EXPECT_EQ(b.dictation_hotkey, shortcut("ctrl+shift+enter"));
  EXPECT_EQ(current_hotkey_string(b.modifier_only_bindings, b.fn_bindings, "dictation", b.dictation_hotkey),
            "fn");
}

TEST_F(LoadHotkeys, WrittenAndShortFormsParseAlike) {
  write_data_file("hotkeys.json", R"({"paste":"control+alt+KeyV","handsfree":""})");
  const HotkeyBindings b = load_hotkey_config();
  EXPECT_EQ(b.paste_hotkey, shortcut("ctrl+alt+v"));
  // An empty text means unbound: it must show up neither as a shortcut nor in one of the maps.
  EXPECT_FALSE(b.handsfree_hotkey.has_value());
  EXPECT_FALSE(b.fn_bindings.contains("handsfree"));
  EXPECT_FALSE(b.modifier_only_bindings.contains("handsfree"));
}

TEST_F(LoadHotkeys, PathFailureGivesTheDefaults) {
  std::filesystem::remove_all(root_ / "data");
  // The temporary stream closes at the end of this statement, so the file is in place before
  // hotkeys_path looks for the folder.
  std::ofstream(root_ / "data") << "a file where the data folder should be";
  EXPECT_FALSE(hotkeys_path().has_value());
  log::Capture capture;
  EXPECT_EQ(load_hotkeys(), default_hotkeys());
  // A missing path is answered with defaults silently, unlike a damaged file, which logs a
  // warning.
  EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace quillo::hotkeys

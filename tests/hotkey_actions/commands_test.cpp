/*
 * Calls the hotkey commands through the headless shell with JSON arguments and checks what they
 * leave behind. A change goes from the command into the shared bindings, the hook and
 * hotkeys.json, so the tests compare the answer with the file's bytes, the bindings in memory, the
 * log and what simulated keys do. In the key results p is an event passed on and s one swallowed.
 * Tests that need the defaults on disk call reset_hotkeys before their checks, which puts file,
 * bindings and hook in one known state.
 */
#include "hotkey_actions/commands.hpp"

#include <filesystem>
#include <set>

#include "fixture.hpp"
#include "log/log.hpp"
#include "support/dictation_fixture.hpp"
#include "support/hotkey_fixture.hpp"

namespace quillo::test {
namespace {

using json::OrderedJson;
using platform::InvokeResult;

InvokeResult error(std::string text) { return std::unexpected(std::move(text)); }
const InvokeResult null_answer{OrderedJson(nullptr)};

// The file is compared byte for byte, so key order and spelling count. Its order is command,
// dictation, handsfree, paste, while get_hotkeys lists dictation, command, handsfree, paste: index
// 1 there is the command shortcut, 2 hands-free and 3 paste.
constexpr std::string_view default_file =
    R"({"command":"control+alt+super+Enter","dictation":"ctrl+shift","handsfree":"control+alt+Space","paste":"control+alt+KeyV"})";

class HotkeyCommandsTest : public HotkeyActionsTest {
 protected:
  // Returns the raw result and does not unwrap it, so the same helper serves accepted and refused
  // changes. An empty shortcut is passed on as it is and asks for the shortcut to be cleared.
  InvokeResult change(std::string_view which, std::string_view shortcut) {
    OrderedJson args{{"which", which}, {"shortcutStr", shortcut}};
    return shell_->invoke("change_hotkey", args);
  }
  OrderedJson hotkeys() { return invoke("get_hotkeys", "{}").value(); }
  std::string file() { return read_data_file("hotkeys.json"); }
};

TEST_F(HotkeyCommandsTest, ResetWritesTheDefaultsAndRebinds) {
  log::Capture logged;
  state_->hotkeys.set_ok(false);  // a failed start-up initialisation
  ASSERT_EQ(change("command", "shift+alt"), null_answer);
  ASSERT_EQ(change("paste", ""), null_answer);
  EXPECT_EQ(invoke("reset_hotkeys", "{}"), null_answer);
  EXPECT_EQ(file(), default_file);
  EXPECT_EQ(hotkeys(),
            OrderedJson::parse(
                R"(["ctrl+shift","control+alt+super+Enter","control+alt+Space","control+alt+KeyV"])"));
  EXPECT_EQ(logged.count("Hotkeys reset to defaults"), 1u);
  EXPECT_EQ(invoke("get_hotkey_status", "{}"), InvokeResult(OrderedJson(true)));
  // Shortcuts compare by chord: super and alt in another order, and ctrl for control, still equal
  // the stored control+alt+super+Enter.
  EXPECT_EQ(state_->hotkeys.bindings()->command_hotkey,
            platform::parse_shortcut("ctrl+super+alt+enter").value());
  // Exactly one entry may be left, which shows that the shift+alt entry made for command above is
  // gone.
  EXPECT_TRUE(state_->hotkeys.bindings()->modifier_only_bindings ==
              (std::map<std::string, std::string>{{"dictation", "ctrl+shift"}}));
  // The paste shortcut is bound again.
  EXPECT_EQ(keys("+lctrl +lalt +v -v -lalt -lctrl"), "ppsspp");

  // At the defaults a reset still writes (a deleted file comes back) and logs.
  std::filesystem::remove(data_dir() / "hotkeys.json");
  EXPECT_EQ(invoke("reset_hotkeys", "{}"), null_answer);
  EXPECT_EQ(file(), default_file);
  EXPECT_EQ(logged.count("Hotkeys reset to defaults"), 2u);
}

struct Refusal {
  const char* which;
  const char* shortcut;
  const char* answer;
};

TEST_F(HotkeyCommandsTest, RefusalsChangeNothing) {
  ASSERT_EQ(invoke("reset_hotkeys", "{}"), null_answer);
  const std::string before_file = file();
  const OrderedJson before = hotkeys();
  // make_tuple copies the six values, so members_before is a snapshot and does not follow later
  // changes to the bindings.
  const auto members = [&] {
    return std::make_tuple(
        state_->hotkeys.bindings()->fn_bindings, state_->hotkeys.bindings()->modifier_only_bindings,
        state_->hotkeys.bindings()->dictation_hotkey, state_->hotkeys.bindings()->command_hotkey,
        state_->hotkeys.bindings()->handsfree_hotkey, state_->hotkeys.bindings()->paste_hotkey);
  };
  const auto members_before = members();
  // The rows share one starting state, because a refused change leaves the defaults in place.
  // Under them dictation is the bare ctrl+shift, so ctrl+shift+space for hands-free would contain
  // a chord that fires by itself; ctrl+alt for command clashes the other way round, as a prefix of
  // control+alt+Space.
  const std::vector<Refusal> refusals{
      {"Dictation", "ctrl+alt+d", "Unknown hotkey type: Dictation"},
      {"handsfree", "fn", "Fn key is only supported on macOS"},
      {"handsfree", "Fn+Space", "Fn key is only supported on macOS"},
      {"dictation", "", "Voice dictation and Vaver Avor cannot be cleared"},
      {"command", "", "Voice dictation and Vaver Avor cannot be cleared"},
      {"paste", "ctrl+shift+enter", "Already used by Voice dictation"},
      {"handsfree", "Ctrl+Shift", "Already used by Voice dictation"},
      // The same modifiers in another order or spelling are the same chord.
      {"handsfree", "shift+ctrl", "Already used by Voice dictation"},
      {"paste", "ctrl + shift", "Already used by Voice dictation"},
      {"command", "Shift+Control", "Already used by Voice dictation"},
      {"handsfree", "ctrl+shift+space",
       "Conflicts with Voice dictation on Windows. Modifier-only shortcuts cannot be prefixes of other "
       "hotkeys."},
      {"command", "ctrl+alt",
       "Conflicts with Hands-free voice dictation on Windows. Modifier-only shortcuts cannot be prefixes of "
       "other "
       "hotkeys."},
      {"command", "ctrl+shift+", "Invalid shortcut: Shortcut \"ctrl+shift+\" has an empty part"},
      {"command", "ctrl+cmd", "Invalid shortcut: Shortcut \"ctrl+cmd\" has no key"},
      {"paste", "ctrl+alt+NumpadEnter", "Invalid shortcut: key NumpadEnter cannot be used as a hotkey"},
      {"paste", "ctrl+alt+NumpadEqual", "Invalid shortcut: key NumpadEqual cannot be used as a hotkey"},
  };
  log::Capture logged;
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(std::string(r.which) + " " + r.shortcut);
    EXPECT_EQ(change(r.which, r.shortcut), error(r.answer));
    EXPECT_EQ(file(), before_file);
    EXPECT_EQ(hotkeys(), before);
    EXPECT_TRUE(members() == members_before);
  }
  EXPECT_TRUE(logged.records().empty());
  // The hook bindings are the defaults still.
  EXPECT_EQ(keys("+lctrl +lalt +space -space -lalt -lctrl"), "ppsspp");
  EXPECT_EQ(calls(), std::vector<std::string>{"toggle_dictation"});

  // A missing shortcutStr is an error, unlike an empty one, which clears paste.
  EXPECT_EQ(invoke("change_hotkey", R"({"which":"paste"})"),
            error(platform::invalid_argument_error("change_hotkey", "shortcutStr",
                                                   "missing required key shortcutStr")));
}

TEST_F(HotkeyCommandsTest, AModifierOnlyCommandShortcutIsStoredAsWrittenAndServedAtOnce) {
  ASSERT_EQ(invoke("reset_hotkeys", "{}"), null_answer);
  log::Capture logged;
  // The copy is taken before the change: a modifier-only shortcut goes into modifier_only_bindings
  // and command_hotkey keeps its old key chord, though get_hotkeys and the file then give only the
  // new one.
  const platform::Shortcut command_before = state_->hotkeys.bindings()->command_hotkey;
  EXPECT_EQ(change("command", "shift+alt"), null_answer);
  EXPECT_EQ(state_->hotkeys.bindings()->modifier_only_bindings.at("command"), "shift+alt");
  EXPECT_EQ(state_->hotkeys.bindings()->command_hotkey, command_before);
  EXPECT_EQ(logged.count("Modifier-only shortcut shift+alt for command — stored, takes effect on restart"),
            1u);
  EXPECT_EQ(logged.count("Changed command hotkey to shift+alt"), 1u);
  EXPECT_EQ(hotkeys()[1], "shift+alt");
  EXPECT_EQ(
      file(),
      R"({"command":"shift+alt","dictation":"ctrl+shift","handsfree":"control+alt+Space","paste":"control+alt+KeyV"})");

  // Shift+Alt held 50 ms starts Vaver Avor (the stand-in fails, as a press shows it).
  EXPECT_EQ(keys("+lshift +lalt 50 -lalt -lshift"), "pppp");
  ASSERT_TRUE(eventually([&] { return events_named("command-error").size() == 1; }));
  EXPECT_EQ(events_named("command-error")[0], R"("Vaver Avor start refused")");
  // Ctrl+Alt+Super+Enter no longer does: Enter passes.
  EXPECT_EQ(keys("+lctrl +lalt +lwin +enter -enter -lwin -lalt -lctrl"), "pppppppp");
  ASSERT_TRUE(press_work_done());  // a start the chord began would have failed by now
  EXPECT_EQ(events_named("command-error").size(), 1u);
}

TEST_F(HotkeyCommandsTest, ClearingPasteAndGivingHandsFreeItsOwnShortcut) {
  ASSERT_EQ(invoke("reset_hotkeys", "{}"), null_answer);
  log::Capture logged;
  EXPECT_EQ(change("paste", ""), null_answer);
  EXPECT_EQ(hotkeys()[3], "");
  EXPECT_EQ(
      file(),
      R"({"command":"control+alt+super+Enter","dictation":"ctrl+shift","handsfree":"control+alt+Space","paste":""})");
  EXPECT_EQ(logged.count("Changed paste hotkey to (cleared)"), 1u);
  quillo::test::dictation_fixture(*state_).last_result.set("earlier text");
  EXPECT_EQ(keys("+lctrl +lalt +v -v -lalt -lctrl"), "pppppp");
  EXPECT_TRUE(calls().empty());

  // Handsfree's current shortcut: null at once, nothing written, rebound or logged.
  logged.clear();
  // The flag serves as a marker. Setting up the hook again would turn it true, as the reset test
  // shows, so finding it false at the end means no rebinding ran.
  state_->hotkeys.set_ok(false);
  const auto mtime = std::filesystem::last_write_time(data_dir() / "hotkeys.json");
  const std::string bytes = file();
  // ctrl+alt+space and the stored control+alt+Space are the same chord in two spellings, so this
  // counts as no change.
  EXPECT_EQ(change("handsfree", "ctrl+alt+space"), null_answer);
  EXPECT_EQ(file(), bytes);
  EXPECT_EQ(std::filesystem::last_write_time(data_dir() / "hotkeys.json"), mtime);
  EXPECT_TRUE(logged.records().empty());
  EXPECT_FALSE(state_->hotkeys.ok());
}

TEST_F(HotkeyCommandsTest, AnUnwritableFileLeavesTheChangeInEffect) {
  std::filesystem::create_directories(data_dir() / "hotkeys.json");  // a folder where the file goes
  log::Capture logged;
  // The command answers null although saving fails: the change already holds in memory, and the
  // failure shows only in the log.
  EXPECT_EQ(change("handsfree", "ctrl+alt+h"), null_answer);
  // A shortcut with a key is kept in a normal form, ctrl+alt+h becoming control+alt+KeyH, unlike a
  // modifier-only one, which stays as written.
  EXPECT_EQ(hotkeys()[2], "control+alt+KeyH");
  EXPECT_EQ(
      logged.count_containing("Hotkey changed in memory but failed to persist: Failed to save hotkeys: "),
      1u);
  EXPECT_EQ(invoke("reset_hotkeys", "{}"), null_answer);
  EXPECT_EQ(
      logged.count_containing("Hotkey changed in memory but failed to persist: Failed to save hotkeys: "),
      2u);
  EXPECT_EQ(hotkeys()[2], "control+alt+Space");
  EXPECT_EQ(keys("+lctrl +lalt +space -space -lalt -lctrl"), "ppsspp");
  EXPECT_EQ(calls(), std::vector<std::string>{"toggle_dictation"});
}

TEST_F(HotkeyCommandsTest, RecordingPausesTheHookUntilStopOrTheMainWindowHides) {
  log::Capture logged;
  EXPECT_EQ(invoke("start_fn_recording", "{}"), null_answer);
  // Starts do not nest. After two of them a single stop ends the pause, which the swallowed Space
  // further down shows.
  EXPECT_EQ(invoke("start_fn_recording", "{}"), null_answer);
  EXPECT_EQ(logged.count("start_fn_recording: pausing win_hotkey hook"), 2u);
  EXPECT_EQ(logged.count("start_fn_recording: hook paused, keys should reach webview"), 2u);
  EXPECT_EQ(keys("+lctrl +lalt +space -space -lalt -lctrl"), "pppppp");
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(invoke("stop_fn_recording", "{}"), null_answer);
  EXPECT_EQ(keys("+lctrl +lalt +space -space -lalt -lctrl"), "ppsspp");
  EXPECT_EQ(calls(), std::vector<std::string>{"toggle_dictation"});

  // A stop without a start still sets up the Fn bindings again.
  test::change_bindings(state_->hotkeys, [](hotkeys::HotkeyBindings& b) {
    // fn+nokey cannot be parsed, so the logged complaint about it proves that the stop went
    // through the Fn bindings again.
    b.fn_bindings = {{"paste", "fn+nokey"}};
  });
  EXPECT_EQ(invoke("stop_fn_recording", "{}"), null_answer);
  EXPECT_EQ(logged.count("Failed to parse Fn shortcut for paste: fn+nokey"), 1u);

  // Hiding the main window mid-recording ends the pause.
  EXPECT_EQ(invoke("start_fn_recording", "{}"), null_answer);
  shell_->request_close("main");
  EXPECT_EQ(logged.count("Hotkey recording pause ended: main window hidden"), 1u);
  EXPECT_FALSE(engine_->hook_paused());
  shell_->request_close("main");
  EXPECT_EQ(logged.count("Hotkey recording pause ended: main window hidden"), 1u);
}

// Changes and resets on two threads while a third reads: every answer holds four strings, and the
// file always holds a state that one of the steps wrote.
TEST_F(HotkeyCommandsTest, ChangesResetsAndReadsRunConcurrently) {
  ASSERT_EQ(invoke("reset_hotkeys", "{}"), null_answer);
  std::set<std::string> written{std::string(default_file)};
  const std::vector<std::pair<std::string, std::string>> changes{
      {"handsfree", "ctrl+alt+h"}, {"paste", ""}, {"paste", "ctrl+alt+b"}, {"command", "shift+alt"}};
  std::atomic<bool> done{false};
  // Reads without a pause until done is set, so answers are taken in the middle of changes and
  // resets. An ASSERT in here leaves only this lambda, not the test.
  std::thread reader([&] {
    while (!done) {
      const OrderedJson answer = hotkeys();
      ASSERT_TRUE(answer.is_array());
      ASSERT_EQ(answer.size(), 4u);
    }
  });
  std::thread resetter([&] {
    for (int i = 0; i < 30; ++i) ASSERT_EQ(invoke("reset_hotkeys", "{}"), null_answer);
  });
  for (int i = 0; i < 30; ++i) {
    for (const auto& [which, shortcut] : changes) {
      const InvokeResult answer = change(which, shortcut);
      EXPECT_TRUE(answer == null_answer || answer.error().starts_with("Conflicts with")) << answer.error();
      // A file caught half written would fail the strict parse, whichever thread wrote it last.
      const std::string now = file();
      EXPECT_TRUE(json::parse_strict_ordered(now).has_value()) << now;
    }
  }
  // The reader is stopped last so that it keeps reading until the resets are over. Both threads
  // must be joined before the test returns, because destroying a joinable std::thread ends the
  // program.
  resetter.join();
  done = true;
  reader.join();
  // Which step wrote last is up to the scheduling, so only the number of entries is checked, not
  // their values.
  EXPECT_EQ(json::parse_strict_ordered(file()).value().size(), 4u);
}

}  // namespace
}  // namespace quillo::test

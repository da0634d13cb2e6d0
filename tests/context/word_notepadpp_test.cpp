// The Word read against the PowerShell stand-in run as a real child process, and the Notepad++
// read over a simulated Scintilla control.
#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "context_fixture.hpp"
#include "log/log.hpp"
#include "platform/fake/fake_foreground.hpp"
#include "platform/processes.hpp"
#include "quillo/build_config.hpp"
#include "support/stand_in_plan.hpp"

namespace quillo::context {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The child gets its orders through an environment variable, so plan() must be called before the
// read that starts the child.
class WordReadTest : public test::ContextTest {
 protected:
  void SetUp() override {
    test::ContextTest::SetUp();
    platform::set_powershell_program(quillo::test::powershell_stand_in());
  }
  void TearDown() override {
    ::unsetenv("QUILLO_STAND_IN_PLAN");
    // The program path and the variable outlive a test, so both are put back before the next one
    // runs.
    platform::set_powershell_program(quillo::build::powershell_program);
    test::ContextTest::TearDown();
  }
  // The stand-in prints `output` and exits with `exit_code` (after `sleep_ms`).
  void plan(quillo::test::StandInPlan& plan, const std::string& output, int exit_code = 0, int sleep_ms = 0) {
    json p = {
        {"stdout", output}, {"exit_code", exit_code}, {"stderr", exit_code ? "Word is not running" : ""}};
    if (sleep_ms) p["sleep_ms"] = sleep_ms;
    ::setenv("QUILLO_STAND_IN_PLAN", plan.write(p).c_str(), 1);
  }
};

TEST_F(WordReadTest, ValidSnapshotGivesTheSixFacts) {
  quillo::test::StandInPlan stand_in("word-valid");
  plan(stand_in, R"({"fieldValue":"Dear Ann,\r\nthanks \u00e9","selectedText":"thanks","hasSelection":true,)"
                 R"("cursorUtf16Offset":11,"cursorAtFieldStart":false,"extra":[1,2]})"
                 "\r\n");
  log::Capture logs;
  const auto facts = read_word_cursor_context();
  ASSERT_TRUE(facts);
  // Offset 11 counts the CR LF as one unit: nine for the greeting with its comma, one for the
  // break and one for t, so the character before the cursor is t. Counted as two units, it would
  // be the line feed. The field text itself keeps both characters.
  EXPECT_EQ(*facts, (CursorFacts{.cursor_utf16_offset = 11,
                                 .field_text = "Dear Ann,\r\nthanks \xC3\xA9",
                                 .selected_text = "thanks",
                                 .char_before_cursor = U't',
                                 .has_selection = true,
                                 .cursor_at_field_start = false}));
  EXPECT_TRUE(logs.contains(log::Level::info, "Word cursor context fallback succeeded"));
  const json record = stand_in.record();
  ASSERT_EQ(record["args"].size(), 6u);
  EXPECT_EQ(record["args"][0], "-NoProfile");
  EXPECT_EQ(record["args"][1], "-NonInteractive");
  EXPECT_EQ(record["args"][2], "-WindowStyle");
  EXPECT_EQ(record["args"][3], "Hidden");
  EXPECT_EQ(record["args"][4], "-Command");
  EXPECT_NE(record["args"][5].get<std::string>().find("GetActiveObject('Word.Application')"),
            std::string::npos);
  // The script travels as the last argument, so nothing may arrive on standard input.
  EXPECT_EQ(record["stdin"], "");
}

TEST_F(WordReadTest, SnapshotAcceptanceTable) {
  struct Case {
    const char* name;
    std::string output;
    int exit_code;
    bool accepted;
  };
  // The braces are left out so that a case can append further keys, or text after the object, to
  // the same valid members.
  const std::string base =
      R"("fieldValue":"abc","hasSelection":false,"cursorUtf16Offset":0,"cursorAtFieldStart":true)";
  // A null or missing selectedText is accepted, but cursorAtFieldStart is required. The last row
  // prints a valid snapshot, so the exit code alone must reject it.
  const Case cases[] = {
      {"null selectedText", "{" + base + R"(,"selectedText":null})", 0, true},
      {"missing selectedText", "{" + base + "}", 0, true},
      {"missing cursorAtFieldStart", R"({"fieldValue":"abc","hasSelection":false,"cursorUtf16Offset":0})", 0,
       false},
      {"offset as a string",
       R"({"fieldValue":"abc","hasSelection":false,"cursorUtf16Offset":"0","cursorAtFieldStart":true})", 0,
       false},
      {"negative offset",
       R"({"fieldValue":"abc","hasSelection":false,"cursorUtf16Offset":-1,"cursorAtFieldStart":true})", 0,
       false},
      {"duplicate key", "{" + base + R"(,"fieldValue":"x"})", 0, false},
      {"trailing text", "{" + base + "} extra", 0, false},
      {"not an object", "[1]", 0, false},
      {"empty output", "", 0, false},
      {"exit code 1", "{" + base + "}", 1, false},
  };
  for (const auto& c : cases) {
    quillo::test::StandInPlan stand_in("word-table");
    plan(stand_in, c.output, c.exit_code);
    log::Capture logs;
    const auto facts = read_word_cursor_context();
    EXPECT_EQ(facts.has_value(), c.accepted) << c.name;
    if (c.accepted) {
      EXPECT_EQ(facts->selected_text, std::nullopt) << c.name;
      // Offset 0 has nothing before it, so no character is reported although the field holds text.
      EXPECT_EQ(facts->char_before_cursor, std::nullopt) << c.name;
    } else {
      EXPECT_TRUE(logs.records().empty()) << c.name;  // failures are silent
    }
  }
}

TEST_F(WordReadTest, HangingPowerShellIsKilledAtThreeSeconds) {
  quillo::test::StandInPlan stand_in("word-hang");
  // The snapshot is valid, so only the delay can keep it from being used.
  plan(stand_in,
       R"({"fieldValue":"late","hasSelection":false,"cursorUtf16Offset":0,"cursorAtFieldStart":true})", 0,
       10'000);
  // Caret 3 splits the text right after uia, which is what the context must still hold when the
  // Word read gives nothing.
  tree_->focus(tree_->add({.text = "uia text", .caret = 3}));
  log::Capture logs;
  const auto started = std::chrono::steady_clock::now();
  const DictationContext context = gather_context({.process_name = "winword", .window_title = "Doc1 - Word"});
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // The lower bound, 100 ms under the limit, shows that the read really waited for the child and
  // did not fail at once.
  EXPECT_GE(elapsed, 2900ms);
  EXPECT_LT(elapsed, 9s);  // well before the stand-in's 10 s
  EXPECT_EQ(logs.count("Word cursor context read timed out after 3 s; PowerShell was stopped"), 1u);
  EXPECT_EQ(context.cursor.text_before_cursor, "uia");  // the accessibility snapshot stands
}

// Both windows belong to thread 5, with the frame in front and the focus in the editor, so the
// read has to go from the foreground window to its thread's focus window.
class NotepadppReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    frame_ = windows_.add_window(u"Notepad++", 5);
    editor_ = windows_.add_window(u"Scintilla", 5);
    windows_.set_foreground(frame_);
    windows_.set_thread_focus(5, editor_);
  }
  // Builds ASCII text with a line feed at indexes 39, 79 and so on, so one byte is one UTF-16
  // unit. Index 99, for example, is 19 within its line and holds letter 99 % 26 = 21, a v.
  static std::string document(std::size_t size) {
    std::string bytes;
    for (std::size_t i = 0; bytes.size() < size; ++i)
      bytes += i % 40 == 39 ? '\n' : static_cast<char>('a' + i % 26);
    bytes.resize(size);
    return bytes;
  }
  platform::fake::FakeForegroundWindow windows_;
  platform::WindowHandle frame_ = 0;
  platform::WindowHandle editor_ = 0;
};

TEST_F(NotepadppReadTest, CaretAndSelectionRanges) {
  std::string bytes = document(10'000);
  bytes.replace(10, 2, "\r\n");  // one CR LF before the caret: one unit less after normalising
  windows_.set_scintilla(editor_,
                         {.bytes = bytes, .caret = 100, .selection_start = 100, .selection_end = 100});
  log::Capture logs;
  auto facts = read_notepadpp_cursor_context(windows_);
  ASSERT_TRUE(facts);
  // The field is a window from 900 bytes before the caret to 500 after it. At caret 100 its start
  // stops at 0, which leaves bytes 0 to 599.
  EXPECT_EQ(facts->field_text, bytes.substr(0, 600));
  EXPECT_EQ(facts->cursor_utf16_offset, 99u);
  EXPECT_EQ(facts->char_before_cursor, static_cast<char32_t>(bytes[99]));
  EXPECT_FALSE(facts->has_selection);
  EXPECT_EQ(facts->selected_text, std::nullopt);
  EXPECT_FALSE(facts->cursor_at_field_start);
  EXPECT_TRUE(logs.contains(log::Level::info, "Notepad++ cursor context fallback succeeded"));

  windows_.set_scintilla(editor_,
                         {.bytes = bytes, .caret = 3000, .selection_start = 1000, .selection_end = 3000});
  facts = read_notepadpp_cursor_context(windows_);
  ASSERT_TRUE(facts);
  // Here the window is not cut: 3000 - 900 = 2100 and 3000 + 500 = 3500, so 1400 bytes. The
  // selection spans 2000 bytes, but only its first 500 are returned.
  EXPECT_EQ(facts->field_text, bytes.substr(2100, 1400));
  EXPECT_EQ(facts->selected_text, bytes.substr(1000, 500));
  EXPECT_TRUE(facts->has_selection);

  // A caret at 0 in a four-byte document cuts the window at both ends, and the two-byte character
  // must come back whole.
  windows_.set_scintilla(editor_, {.bytes = "x\xC3\xA9z", .caret = 0});
  facts = read_notepadpp_cursor_context(windows_);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->field_text, "x\xC3\xA9z");
  EXPECT_EQ(facts->cursor_utf16_offset, 0u);
  EXPECT_TRUE(facts->cursor_at_field_start);
  EXPECT_EQ(facts->char_before_cursor, std::nullopt);
}

TEST_F(NotepadppReadTest, AnyRefusalOrAnotherClassFailsTheWholeRead) {
  const std::string bytes = document(2'000);
  struct Case {
    const char* name;
    platform::fake::ScintillaDocument doc;
  };
  // With the caret at 100 the field covers bytes 0 to 599, so 550 lies inside it, while 1100 lies
  // only in the selection from 1000 to 1200.
  const Case cases[] = {
      {"a refused byte in the field", {.bytes = bytes, .caret = 100, .refused_positions = {550}}},
      {"a refused byte in the selection only",
       {.bytes = bytes,
        .caret = 100,
        .selection_start = 1000,
        .selection_end = 1200,
        .refused_positions = {1100}}},
      {"refused length", {.bytes = bytes, .caret = 100, .refused_messages = {2006}}},
  };
  for (const auto& c : cases) {
    windows_.set_scintilla(editor_, c.doc);
    const auto facts = read_notepadpp_cursor_context(windows_);
    // A refused selection byte only drops the selection; every other refusal fails the read.
    if (std::string_view(c.name) == "a refused byte in the selection only") {
      ASSERT_TRUE(facts) << c.name;
      EXPECT_EQ(facts->selected_text, std::nullopt) << c.name;
      // The flag stays true without text, so it does not promise that selected_text has a value.
      EXPECT_TRUE(facts->has_selection) << c.name;
    } else {
      EXPECT_EQ(facts, std::nullopt) << c.name;
    }
  }

  // The class name must match exactly: these differ by case, by a suffix, entirely, and by an
  // unpaired surrogate, which is not valid UTF-16.
  for (const std::u16string name : {u"scintilla", u"Scintilla2", u"Edit", u"Scin\xD800tilla"}) {
    platform::fake::FakeForegroundWindow windows;
    const auto editor = windows.add_window(name, 9);
    windows.set_foreground(editor);  // no focus window: the foreground window itself is read
    windows.set_scintilla(editor, {.bytes = bytes, .caret = 10});
    EXPECT_EQ(read_notepadpp_cursor_context(windows), std::nullopt);
  }
  // The same set-up with the exact class name succeeds, so the name alone causes the refusals
  // above.
  platform::fake::FakeForegroundWindow windows;
  const auto editor = windows.add_window(u"Scintilla", 9);
  windows.set_foreground(editor);
  windows.set_scintilla(editor, {.bytes = bytes, .caret = 10});
  EXPECT_TRUE(read_notepadpp_cursor_context(windows));
  // A failed focus query is not the same as a thread without a focus window: the latter falls back
  // to the foreground window, as just shown, while the former ends the read.
  windows.fail_thread_focus(9);
  EXPECT_EQ(read_notepadpp_cursor_context(windows), std::nullopt);
}

}  // namespace
}  // namespace quillo::context

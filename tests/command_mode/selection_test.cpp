// The selection capture on the simulated desktop: the order of the ways, the Word read through
// PowerShell (scripted, and the real runner with the stand-in program), the Ctrl+C way on the
// manual clock, key failures, and what is left on the clipboard.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "app/app_state.hpp"
#include "command_fixture.hpp"
#include "log/log.hpp"
#include "platform/fake/fake_foreground.hpp"
#include "platform/posix/process_runner.hpp"
#include "support/stand_in_plan.hpp"

namespace quillo::command_mode::test {
namespace {

using namespace std::chrono_literals;
using platform::fake::key_down;
using platform::fake::key_up;
using Step = platform::fake::FakeKeySimulator::Failure::Step;
using Events = std::vector<platform::fake::FakeKeySimulator::Event>;

// Windows virtual-key codes, which the expected event lists compare against. A letter key has its
// upper-case ASCII value, so 0x43 means the C key and says nothing about Shift.
constexpr platform::VirtualKey ctrl = 0x11, shift = 0x10, c_key = 0x43;

// Sets just the exit code and the output. A row that needs a time-out sets timed_out on the
// returned value afterwards.
platform::ProcessResult exited(int code, std::string out) {
  platform::ProcessResult r;
  r.exit_code = code;
  r.stdout_text = std::move(out);
  return r;
}

// With Word in front and an exit code of 0, the script's output is the selection and the other
// ways are not tried. Both "\r\n" and a lone "\r" become "\n", so "a\r\nb\rc" turns into the five
// bytes "a\nb\nc".
TEST(CopySelection, WordPathRunsTheFixedScriptAndNormalisesLineEnds) {
  Desk desk;
  desk.foreground = "winword";
  quillo::test::answer_runs(*desk.scripted, exited(0, "a\r\nb\rc\xff"));
  desk.clipboard->copy_text("user text");
  log::Capture logs;

  auto got = copy_selection(desk.services());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->text, "a\nb\nc\xEF\xBF\xBD");  // invalid byte -> U+FFFD
  // The user's clipboard text is reported on the Word path too, although this path puts nothing on
  // the clipboard.
  EXPECT_EQ(got->saved_clipboard, "user text");
  EXPECT_TRUE(desk.keys->events().empty());
  EXPECT_EQ(desk.selection_reads, 0u);
  // The count is in UTF-8 bytes: five for "a\nb\nc" and three for the replacement character make
  // 8.
  EXPECT_EQ(logs.count("Command mode: using Word-native selected text path (8 chars)"), 1u);

  const auto requests = quillo::test::runs(*desk.scripted);
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.program, platform::powershell_program().string());
  // ASSERT, because the iterator range and args[5] below need all six elements.
  ASSERT_EQ(request.args.size(), 6u);
  EXPECT_EQ(
      std::vector<std::string>(request.args.begin(), request.args.begin() + 5),
      (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command"}));
  EXPECT_EQ(request.args[5], word_selection_script);
  EXPECT_NE(request.args[5].find("[Console]::Write($selection.Range.Text)"), std::string::npos);
  EXPECT_TRUE(request.no_window);
  // The limit travels with the request, and it is the runner that enforces it.
  // HangingWordIsKilledAtThreeSeconds below checks the same 3000 ms against a real child process.
  EXPECT_EQ(request.timeout, 3000ms);
}

// Without a test double for it, the foreground application comes from the platform's query.
TEST(CopySelection, ForegroundApplicationComesFromThePlatformQuery) {
  // The test keeps its own pointer to the installed fake, so each row can change the current
  // window without installing it again.
  auto windows = std::make_shared<platform::fake::FakeForegroundWindow>();
  platform::set_foreground_window(windows);
  // The full path with its upper-case WINWORD.EXE must count as Word here, while the plain name
  // "WINWORD" in the next test must not. The path is therefore reduced to the lower-case name on
  // the way from the platform's query, not where the name is compared.
  const std::pair<std::u16string, bool> rows[] = {
      {u"C:\\Program Files\\Microsoft Office\\root\\Office16\\WINWORD.EXE", true},
      {u"C:\\Windows\\notepad.exe", false},
  };
  for (const auto& [path, word] : rows) {
    Desk desk;
    quillo::test::answer_runs(*desk.scripted, exited(0, "from word"));
    desk.selections = {std::string("from accessibility")};
    CommandServices services = desk.services();
    // Clearing this one service is what sends copy_selection to the platform's query. The other
    // services still come from the Desk, so the Word script and the accessibility read stay
    // scripted.
    services.foreground_process = nullptr;
    set_command_services(services);
    windows->set_current(platform::ForegroundInfo{.title = u"Doc1",
                                                  .process_path = path,
                                                  .process_id = 7,
                                                  .rect = platform::ScreenRect{0, 0, 800, 600}});

    auto got = copy_selection(command_services());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->text, word ? "from word" : "from accessibility");
    EXPECT_EQ(quillo::test::runs(*desk.scripted).size(), word ? 1u : 0u);
  }
  // Both installations are global and would reach later tests. The services also came from a Desk
  // that ended with its loop pass, so they must not stay installed after the loop.
  set_command_services({});
  platform::set_foreground_window(nullptr);
}

// Each row ends with the accessibility text. The number of program runs tells the two reasons
// apart: 1 means Word was asked and gave nothing usable, 0 means it was not asked at all.
TEST(CopySelection, WordThatGivesNothingUsableFallsThroughToAccessibility) {
  struct Row {
    const char* name;
    std::optional<std::string> foreground;
    // The error side stands for a program that could not be started, the value side for one that
    // ran, whatever its exit code.
    std::expected<platform::ProcessResult, std::string> answer;
    std::size_t runs;
  };
  // The result carries text as well as the time-out mark, to show that output from a timed-out run
  // is dropped and not taken as the selection.
  platform::ProcessResult timed_out = exited(-1, "late text");
  timed_out.timed_out = true;
  // Text counts only with exit code 0, without a time-out and with something besides white space
  // in it: " \r\n " is the same as no answer. The name is compared case-sensitively, and a missing
  // foreground window is simply not Word.
  const Row rows[] = {
      {"exit 1", "winword", exited(1, "text"), 1},
      {"blank output", "winword", exited(0, " \r\n "), 1},
      {"not started", "winword", std::unexpected(std::string("no such program")), 1},
      {"timed out", "winword", timed_out, 1},
      {"other application", "notepad", exited(0, "text"), 0},
      {"upper-case name", "WINWORD", exited(0, "text"), 0},
      {"no foreground window", std::nullopt, exited(0, "text"), 0},
  };
  for (const Row& row : rows) {
    Desk desk;
    desk.foreground = row.foreground;
    quillo::test::answer_runs(*desk.scripted, row.answer);
    desk.selections = {"from accessibility"};
    log::Capture logs;
    auto got = copy_selection(desk.services());
    ASSERT_TRUE(got) << row.name;
    EXPECT_EQ(got->text, "from accessibility") << row.name;
    EXPECT_EQ(quillo::test::runs(*desk.scripted).size(), row.runs) << row.name;
    // Accessibility comes before the copy keys, so an answer from it means that no key is pressed.
    EXPECT_TRUE(desk.keys->events().empty()) << row.name;
    EXPECT_EQ(logs.count("Command mode: using Windows UIA selected-text primary path (18 chars)"), 1u)
        << row.name;
    // The "not started" row holds an error, so row.answer has to be tested before its timed_out is
    // read.
    EXPECT_EQ(logs.count_containing("Word selection read timed out"),
              row.answer && row.answer->timed_out ? 1u : 0u)
        << row.name;
  }
}

// The timeline on the manual clock: the accessibility read at 0 ms finds nothing and the keys are
// sent, the clipboard is still without an answer at 100 ms, the application writes at 250 ms, and
// the read at 300 ms finds the text.
TEST(CopySelection, CopyKeystrokeFindsALateApplicationAtTheSecondRead) {
  Desk desk;
  desk.clipboard->copy_text("user text");
  // A Shift the user still holds would turn Ctrl+C into Ctrl+Shift+C, so the expected events begin
  // by lifting it.
  desk.keys->hold(shift);
  // The application answers Ctrl+C 250 ms later, with a trailing line break of its own.
  desk.on_selection_read = [&] {
    // The accessibility read is the last hook before the keys, so the answer is scheduled from
    // there. It runs when a sleep moves the clock past 250 ms; no real time passes.
    desk.clock.run_later(250ms, [&] { desk.clipboard->copy_text("copied\n"); });
  };

  auto got = copy_selection(desk.services());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->text, "copied\n");
  EXPECT_EQ(got->saved_clipboard, "user text");
  // The second wait is enough, as 100 + 200 = 300 is past 250. A third wait would show here as
  // another entry.
  EXPECT_EQ(desk.clock.sleeps(), (std::vector<platform::BlockingClock::Duration>{100ms, 200ms}));
  // C is released before Ctrl, so that no plain C reaches the application. Shift goes down again
  // only once Ctrl is up, and the last event leaves it released.
  EXPECT_EQ(desk.keys->events(), (Events{key_up(shift), key_down(ctrl), key_down(c_key), key_up(c_key),
                                         key_up(ctrl), key_down(shift), key_up(shift)}));
  EXPECT_EQ(desk.clipboard->text(), "copied\n");  // the saved text goes back when the Vaver Avor ends
  // The text was found on the clipboard, so accessibility is not asked a second time.
  EXPECT_EQ(desk.selection_reads, 1u);
}

// The copy keys follow the focused window's kind: Ctrl+C in an ordinary window, Ctrl+Shift+C in
// a terminal emulator, and in xterm and its kin no key at all (Ctrl+C, even with Shift, is their
// program's interrupt): their selection is PRIMARY, read as it is.
TEST(CopySelection, TerminalsAreNeverSentCtrlC) {
  struct Row {
    const char* name;
    std::vector<std::string> classes;
    // Also true for the first two rows, which still expect "copied": a PRIMARY selection that
    // exists is not used in windows that take copy keys.
    bool with_primary;
    std::expected<std::string, std::string> expected;
    Events keys;
    std::string log_line;
  };
  const Events ctrl_c{key_down(ctrl), key_down(c_key), key_up(c_key), key_up(ctrl)};
  // The modifiers nest: Shift goes down after Ctrl and comes up before it, with the whole C click
  // in between.
  const Events ctrl_shift_c{key_down(ctrl), key_down(shift), key_down(c_key),
                            key_up(c_key),  key_up(shift),   key_up(ctrl)};
  // For the xterm kind PRIMARY is the only way. Without one the capture fails with "No text
  // selected" and does not fall back to a copy key.
  const Row rows[] = {
      {"ordinary window",
       {"mousepad", "Mousepad"},
       true,
       "copied",
       ctrl_c,
       "Command mode: copy keys Ctrl+C (window class Mousepad)"},
      {"terminal emulator",
       {"xfce4-terminal", "Xfce4-terminal"},
       true,
       "copied",
       ctrl_shift_c,
       "Command mode: copy keys Ctrl+Shift+C (window class Xfce4-terminal)"},
      {"xterm",
       {"xterm", "XTerm"},
       true,
       "in primary",
       {},
       "Command mode: using PRIMARY selection path (10 chars, window class XTerm)"},
      {"urxvt",
       {"urxvt", "URxvt"},
       true,
       "in primary",
       {},
       "Command mode: using PRIMARY selection path (10 chars, window class URxvt)"},
      {"xterm without a PRIMARY selection",
       {"xterm", "XTerm"},
       false,
       std::unexpected(std::string("No text selected")),
       {},
       ""},
  };
  for (const Row& row : rows) {
    Desk desk;
    desk.window->set_current(platform::ForegroundInfo{.window_classes = row.classes});
    // This must happen before services() is called below, so that the services are built without a
    // PRIMARY selection.
    if (!row.with_primary) desk.primary = nullptr;
    if (row.with_primary) desk.primary->copy_text("in primary");
    desk.clipboard->copy_text("user text");
    // The application answers the copy keys (the fake does not tell them apart).
    desk.on_selection_read = [&] {
      desk.clock.run_later(50ms, [&] { desk.clipboard->copy_text("copied"); });
    };
    log::Capture logs;

    auto got = copy_selection(desk.services());
    // ASSERT that both are on the same side, success or error, because the next line picks a side
    // from each separately.
    ASSERT_EQ(got.has_value(), row.expected.has_value()) << row.name;
    EXPECT_EQ(got ? got->text : got.error(), row.expected ? *row.expected : row.expected.error()) << row.name;
    if (got) {
      EXPECT_EQ(got->saved_clipboard, "user text") << row.name;
    }
    EXPECT_EQ(desk.keys->events(), row.keys) << row.name;
    if (!row.log_line.empty()) {
      EXPECT_EQ(logs.count(row.log_line), 1u) << row.name;
    }
    // No keys means no waiting either. The clock stays at 0, so even an answer scheduled for 50 ms
    // could not reach the clipboard.
    if (row.keys.empty()) {
      EXPECT_TRUE(desk.clock.sleeps().empty()) << row.name;
      EXPECT_EQ(desk.clipboard->text(), "user text") << row.name;  // never touched
    }
  }
}

// When the copy keys bring nothing usable, the saved text goes back at once, whether the capture
// then fails or succeeds through the second accessibility read. Only text taken from the clipboard
// leaves it changed on return.
TEST(CopySelection, NothingAnywhereRestoresTheUsersClipboard) {
  struct Row {
    const char* name;
    std::optional<std::string> copied;  // what the application puts on the clipboard
    std::optional<std::string> second_read;
    std::string expected;  // text or error
    bool ok;
  };
  const Row rows[] = {
      {"nothing", std::nullopt, std::nullopt, "No text selected", false},
      {"white space everywhere", " \n\t", "   ", "No text selected", false},
      {"second accessibility read", std::nullopt, "late selection", "late selection", true},
  };
  for (const Row& row : rows) {
    Desk desk;
    desk.clipboard->copy_text("user text");
    // The first read gives white space, which counts as nothing and lets the copy keys follow. The
    // second value is for the read made after the clipboard tries.
    desk.selections = {std::string("  "), row.second_read};
    if (row.copied) {
      desk.on_selection_read = [&] {
        desk.clock.run_later(50ms, [&] { desk.clipboard->copy_text(*row.copied); });
      };
    }
    log::Capture logs;
    auto got = copy_selection(desk.services());
    ASSERT_EQ(got.has_value(), row.ok) << row.name;
    EXPECT_EQ(row.ok ? got->text : got.error(), row.expected) << row.name;
    EXPECT_EQ(desk.clipboard->text(), "user text") << row.name;
    // White space on the clipboard does not end the tries: " \n\t" is there from 50 ms on, yet all
    // three waits are used, 600 ms in total.
    EXPECT_EQ(desk.clock.sleeps(), (std::vector<platform::BlockingClock::Duration>{100ms, 200ms, 300ms}))
        << row.name;
    if (row.ok) {
      EXPECT_EQ(logs.count("Command mode: using Windows UIA selected-text fallback (14 chars)"), 1u);
    }
  }
}

// An image has no text to save, so saved_clipboard is nullopt and not an empty string. That keeps
// "nothing to put back" apart from "put back empty text".
TEST(CopySelection, ClipboardWithoutTextHasNothingToPutBack) {
  Desk desk;
  desk.clipboard->copy_image();
  desk.on_selection_read = [&] { desk.clock.run_later(50ms, [&] { desk.clipboard->copy_text("copied"); }); };
  auto got = copy_selection(desk.services());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->saved_clipboard, std::nullopt);

  Desk empty;
  empty.clipboard->copy_image();
  EXPECT_EQ(copy_selection(empty.services()), std::unexpected(std::string("No text selected")));
  EXPECT_EQ(empty.clipboard->text(), "");  // left as the copy way emptied it: nothing to write back
}

// Shift is held so that putting it back would show as a key_down event. After a failed step it
// must stay up, or the desktop would be left with a modifier down.
TEST(CopySelection, KeyFailureRestoresTheClipboardAndLeavesTheModifiersUp) {
  struct Row {
    platform::fake::FakeKeySimulator::Failure failure;
    const char* error;
  };
  // The failure is injected at each step in turn. Modifiers are matched by key code and the click
  // by its character, hence 0 in the unused field. In the "open" row no simulator exists, yet the
  // clipboard is still put back.
  const Row rows[] = {
      {{Step::key_down, ctrl, 0, "denied"}, "Key press failed: denied"},
      {{Step::click, 0, U'c', "denied"}, "Key click failed: denied"},
      {{Step::key_up, ctrl, 0, "denied"}, "Key release failed: denied"},
      {{Step::open, 0, 0, "no input"}, "Failed to start the keyboard simulator: no input"},
  };
  for (const Row& row : rows) {
    Desk desk;
    desk.clipboard->copy_text("user text");
    desk.keys->hold(shift);
    desk.keys->fail(row.failure);
    EXPECT_EQ(copy_selection(desk.services()), std::unexpected(std::string(row.error)));
    EXPECT_EQ(desk.clipboard->text(), "user text") << row.error;
    for (const auto& e : desk.keys->events()) EXPECT_NE(e, key_down(shift)) << row.error;
    // A failed key ends the capture at once, as there is no copy to wait for.
    EXPECT_TRUE(desk.clock.sleeps().empty()) << row.error;
  }
}

// The real process runner with the PowerShell stand-in program as Word.
class WordStandIn : public ::testing::Test {
 protected:
  // The program path is global, so the old one is saved before it is replaced. The real runner
  // goes into the Desk here because the tests call services() only afterwards.
  void SetUp() override {
    saved_program_ = platform::powershell_program();
    platform::set_powershell_program(quillo::test::powershell_stand_in());
    desk.processes = platform::posix::make_process_runner();
    desk.foreground = "winword";
    desk.selections = {"from accessibility"};
  }
  void TearDown() override {
    platform::set_powershell_program(saved_program_);
    ::unsetenv("QUILLO_STAND_IN_PLAN");
  }
  // The child finds its plan through the inherited environment, so this has to run before
  // copy_selection. The final 1 lets a second plan in the same test replace the first.
  void plan(nlohmann::json p) { ::setenv("QUILLO_STAND_IN_PLAN", plan_.write(std::move(p)).c_str(), 1); }

  Desk desk;
  quillo::test::StandInPlan plan_{"word-selection"};

 private:
  std::filesystem::path saved_program_;
};

TEST_F(WordStandIn, SelectionArrivesWithLineFeedsOnly) {
  plan({{"stdout", "a\r\nb\rc"}, {"exit_code", 0}});
  auto got = copy_selection(desk.services());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "a\nb\nc");
  EXPECT_TRUE(desk.keys->events().empty());
  // Recorded by the child itself, so it shows that the arguments survive a real process start in
  // the same order as in the scripted test.
  EXPECT_EQ(plan_.record()["args"][4], "-Command");

  plan({{"stdout", "ignored"}, {"exit_code", 1}});
  desk.selections = {"from accessibility"};
  got = copy_selection(desk.services());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "from accessibility");
}

// The one wait in real time here: the child sleeps for 60 seconds and the runner has to end it at
// 3. The capture then goes on to accessibility and succeeds.
TEST_F(WordStandIn, HangingWordIsKilledAtThreeSeconds) {
  plan({{"sleep_ms", 60000}, {"stdout", "late"}});
  log::Capture logs;
  const auto started = std::chrono::steady_clock::now();
  auto got = copy_selection(desk.services());
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "from accessibility");
  // 100 ms below the limit leaves room for timer differences, and still fails if the runner gives
  // up early.
  EXPECT_GE(waited, 2900ms);
  EXPECT_LT(waited, 30s);  // far below the child's own minute
  EXPECT_EQ(logs.count_containing("Word selection read timed out after 3000 ms"), 1u);
}

}  // namespace
}  // namespace quillo::command_mode::test

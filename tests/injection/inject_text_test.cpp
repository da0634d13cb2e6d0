/*
 * Pins down how the injector pastes text: it saves the clipboard text, writes the new text, sends
 * the paste keys around any held modifiers and puts the saved text back 1.2 s later. The tests run
 * it on fake clipboards, keys and windows with a manual clock, so delays are exact and cost no
 * real time. They read results from the recorded key events, clipboard contents, sleeps and log
 * lines. Later tests add a focused window, which chooses the paste keys and may bring in the
 * PRIMARY selection. The last one runs the shared injector instead of a local one.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "injection/injection.hpp"
#include "log/log.hpp"
#include "platform/fake/fake_clipboard.hpp"
#include "platform/fake/fake_foreground.hpp"
#include "platform/fake/fake_keys.hpp"
#include "platform/fake/manual_clock.hpp"

namespace quillo::injection {
namespace {

using namespace std::chrono_literals;
using platform::VirtualKey;
using platform::fake::FakeClipboard;
using platform::fake::FakeKeySimulator;
using platform::fake::key_down;
using platform::fake::key_up;
using Events = std::vector<FakeKeySimulator::Event>;
using Step = FakeKeySimulator::Failure::Step;

// These are the codes without a side, apart from the two Win keys. Rows below also hold sided
// codes such as 0xA1 for right Shift, while the events sent use the codes named here.
constexpr VirtualKey ctrl = 0x11, alt = 0x12, shift = 0x10, lwin = 0x5B, rwin = 0x5C, v_key = 0x56;

// The injector is built from the three fakes, and members are initialised in declaration order, so
// it has to stay last. A new Desk per case starts with its own clock and an empty event list.
struct Desk {
  FakeClipboard clipboard;
  FakeKeySimulator keys;
  platform::fake::ManualClock clock;
  Injector injector{clipboard, keys, clock};
};

TEST(InjectTextInner, KeyEventsAroundHeldModifiers) {
  struct Row {
    const char* name;
    std::vector<VirtualKey> held;
    Events expected;
  };
  const Events paste = {key_down(ctrl), key_down(v_key), key_up(v_key), key_up(ctrl)};
  // Puts the plain four-event paste between the releases before it and the presses after it. Shift
  // held gives seven events: one release, the four of the paste, then a press and a release.
  auto around = [&](Events before, Events after) {
    Events all = std::move(before);
    all.insert(all.end(), paste.begin(), paste.end());
    all.insert(all.end(), after.begin(), after.end());
    return all;
  };
  // A held modifier is released before the paste, then pressed and released again after it. The
  // order is fixed as Alt, Shift, Win however the keys were held: the fifth row holds Win first
  // and still expects Alt first. Right Win is handled through the left Win code.
  const Row rows[] = {
      {"nothing held", {}, paste},
      {"shift held", {shift}, around({key_up(shift)}, {key_down(shift), key_up(shift)})},
      {"right shift held", {0xA1}, around({key_up(shift)}, {key_down(shift), key_up(shift)})},
      {"right win held: left win released", {rwin}, around({key_up(lwin)}, {key_down(lwin), key_up(lwin)})},
      {"alt, shift and win, in that order",
       {lwin, shift, 0xA4},
       around({key_up(alt), key_up(shift), key_up(lwin)},
              {key_down(alt), key_down(shift), key_down(lwin), key_up(alt), key_up(shift), key_up(lwin)})},
      {"ctrl held is left alone", {0xA2}, paste},
  };
  for (const Row& row : rows) {
    Desk desk;
    for (VirtualKey key : row.held) desk.keys.hold(key);
    ASSERT_TRUE(desk.injector.inject_text_inner("hi").has_value()) << row.name;
    EXPECT_EQ(desk.keys.events(), row.expected) << row.name;
    // Ctrl is part of the paste itself, so the injector must not even ask for its state. That
    // keeps the events of the last row equal to those with nothing held.
    for (VirtualKey asked : desk.keys.queries()) EXPECT_NE(asked, ctrl) << row.name;
    EXPECT_EQ(desk.clipboard.text(), "hi") << row.name;
  }
}

TEST(InjectTextInner, LetterWithoutLayoutKeyIsEnteredAsUnicode) {
  Desk desk;
  // With no key for v in the layout, only the letter changes to a pair of Unicode events, carrying
  // 0 as key code. Ctrl stays an ordinary key around them.
  desk.keys.remove_from_layout(U'v');
  ASSERT_TRUE(desk.injector.inject_text_inner("hi").has_value());
  using Kind = FakeKeySimulator::Event::Kind;
  const Events expected = {
      key_down(ctrl), {Kind::unicode_down, 0, U'v'}, {Kind::unicode_up, 0, U'v'}, key_up(ctrl)};
  EXPECT_EQ(desk.keys.events(), expected);
}

TEST(InjectTextInner, RestoresSavedTextOnlyWhenNothingWasCopiedSince) {
  {  // the saved text is back 1.2 s after the paste
    Desk desk;
    desk.clipboard.copy_text("original");
    ASSERT_TRUE(desk.injector.inject_text_inner("dictated").has_value());
    // The paste itself takes 50 ms on the manual clock, and the 1.2 s run from its end, so the
    // restore falls at 1250 ms. The two steps below stop 1 ns before that moment and then exactly
    // on it.
    EXPECT_EQ(desk.clock.elapsed(), 50ms);
    EXPECT_EQ(desk.clipboard.text(), "dictated");
    desk.clock.advance(1200ms - 1ns);
    EXPECT_EQ(desk.clipboard.text(), "dictated");
    desk.clock.advance(1ns);
    EXPECT_EQ(desk.clipboard.text(), "original");
  }
  {  // an image or an empty clipboard is neither saved nor restored
    // Neither case has text to save, so no restore job may be queued. Without the pending_jobs
    // check, a job that ran and did nothing would go unnoticed.
    for (bool image : {true, false}) {
      Desk desk;
      if (image) desk.clipboard.copy_image();
      ASSERT_TRUE(desk.injector.inject_text_inner("dictated").has_value());
      desk.clock.advance(5s);
      EXPECT_EQ(desk.clipboard.text(), "dictated") << image;
      EXPECT_EQ(desk.clock.pending_jobs(), 0u) << image;
    }
  }
  {  // a copy the user makes 0.5 s after the paste survives the restore
    Desk desk;
    desk.clipboard.copy_text("original");
    ASSERT_TRUE(desk.injector.inject_text_inner("dictated").has_value());
    desk.clock.advance(500ms);
    desk.clipboard.copy_text("copied by the user");
    desk.clock.advance(5s);
    EXPECT_EQ(desk.clipboard.text(), "copied by the user");
  }
  {  // two pastes 0.3 s apart: the user's original comes back, written once
    Desk desk;
    desk.clipboard.copy_text("original");
    ASSERT_TRUE(desk.injector.inject_text_inner("first").has_value());
    desk.clock.advance(300ms);
    ASSERT_TRUE(desk.injector.inject_text_inner("second").has_value());
    // The first paste ends at 50 ms, so its restore would be due at 1250. The second ends at 400,
    // after the 300 ms step and its own 50, and is due at 1600. This step reaches 1400, between
    // the two.
    desk.clock.advance(1000ms);  // past the first paste's restore time, before the second's
    EXPECT_EQ(desk.clipboard.text(), "second");
    desk.clock.advance(5s);
    EXPECT_EQ(desk.clipboard.text(), "original");
    // A count of one covers the restore alone, so the test's own copy_text is not counted as a
    // write. The single write of first shows that the second paste did not take the first
    // dictation for the user's text and bring it back.
    EXPECT_EQ(desk.clipboard.writes_of("original"), 1u);
    EXPECT_EQ(desk.clipboard.writes_of("first"), 1u);
  }
  {  // a second paste after the user copied keeps the user's copy
    Desk desk;
    desk.clipboard.copy_text("original");
    ASSERT_TRUE(desk.injector.inject_text_inner("first").has_value());
    desk.clock.advance(300ms);
    desk.clipboard.copy_text("new copy");
    // The clipboard no longer holds first, so this paste saves the user's new copy, and original
    // is not brought back.
    ASSERT_TRUE(desk.injector.inject_text_inner("second").has_value());
    desk.clock.advance(5s);
    EXPECT_EQ(desk.clipboard.text(), "new copy");
  }
}

TEST(InjectTextInner, ClipboardFailures) {
  const std::string held =
      "Failed to set clipboard: The native clipboard is not accessible due to being held by another party.";
  {  // held for every try: six attempts 5 ms apart, no key sent
    Desk desk;
    desk.clipboard.copy_text("original");
    // One hundred refusals outlast the read for saving and all six write attempts. Six attempts
    // have five waits between them, hence the five sleeps below and none after the last attempt.
    desk.clipboard.hold_for(100);
    EXPECT_EQ(desk.injector.inject_text_inner("dictated"), std::unexpected(held));
    std::size_t write_attempts = 0;
    for (const auto& access : desk.clipboard.accesses()) {
      if (access.kind == FakeClipboard::Access::Kind::write) ++write_attempts;
    }
    EXPECT_EQ(write_attempts, 6u);
    EXPECT_EQ(desk.clock.sleeps(), std::vector<platform::BlockingClock::Duration>(5, 5ms));
    EXPECT_TRUE(desk.keys.events().empty());
    desk.clock.advance(5s);
    EXPECT_EQ(desk.clipboard.text(), "original");
  }
  {  // held for the read and two tries: the third try gets through; the read's miss loses the saved text
    Desk desk;
    desk.clipboard.copy_text("original");
    desk.clipboard.hold_for(3);
    ASSERT_TRUE(desk.injector.inject_text_inner("dictated").has_value());
    // The three refusals use up the read and two writes. Each failed write is followed by a 5 ms
    // wait, which makes 10 ms, and the paste adds its usual 50.
    EXPECT_EQ(desk.clock.elapsed(), 10ms + 50ms);
    EXPECT_FALSE(desk.keys.events().empty());
    desk.clock.advance(5s);
    EXPECT_EQ(desk.clipboard.text(), "dictated");
  }
  {  // the text cannot be stored: no retry
    Desk desk;
    // Only a clipboard held by another party is worth waiting for. A failed store ends the call at
    // once, so no sleep is recorded and no key goes out.
    desk.clipboard.fail_stores(true);
    EXPECT_EQ(desk.injector.inject_text_inner("dictated"),
              std::unexpected(std::string("Failed to set clipboard: Unknown error while interacting with the "
                                          "clipboard: Could not place the specified text to the clipboard")));
    EXPECT_TRUE(desk.clock.sleeps().empty());
    EXPECT_TRUE(desk.keys.events().empty());
  }
}

TEST(InjectTextInner, KeyFailuresKeepTheTextOnTheClipboard) {
  struct Row {
    FakeKeySimulator::Failure failure;
    const char* error;
    Events expected;  // with Shift held by the user
  };
  // Each row fails one step and lists the events that still got through. A failed open leaves no
  // events, since even the release of Shift needs the session. A refused press of Ctrl comes after
  // that release, so key_up(shift) stands alone. In the last row the release of Ctrl is itself
  // refused and therefore missing from the list.
  const Row rows[] = {
      {{Step::open, 0, 0, "no display"}, "fake-keys init failed: no display", {}},
      {{Step::key_down, ctrl, 0, "refused"}, "Key press failed: refused", {key_up(shift)}},
      // Ctrl is released by closing the session; Shift is not pressed again
      {{Step::click, 0, U'v', "refused"},
       "Key click failed: refused",
       {key_up(shift), key_down(ctrl), key_up(ctrl)}},
      {{Step::key_up, ctrl, 0, "refused"},
       "Key release failed: refused",
       {key_up(shift), key_down(ctrl), key_down(v_key), key_up(v_key)}},
  };
  for (const Row& row : rows) {
    Desk desk;
    desk.clipboard.copy_text("original");
    desk.keys.hold(shift);
    desk.keys.fail(row.failure);
    EXPECT_EQ(desk.injector.inject_text_inner("dictated"), std::unexpected(std::string(row.error)));
    EXPECT_EQ(desk.keys.events(), row.expected) << row.error;
    desk.clock.advance(5s);
    // A failed paste queues no restore: even after 5 s the dictated text is still there and
    // original has not replaced it, so the user can paste it by hand.
    EXPECT_EQ(desk.clipboard.text(), "dictated") << row.error;
  }
}

TEST(InjectTextInner, LogsFiveLinesWithoutTheText) {
  log::Capture capture;
  Desk desk;
  desk.clipboard.copy_text("original");
  // The ü takes two bytes in UTF-8, so these 14 characters have a size of 15, the number expected
  // in the log lines. It would read 14 if characters were counted.
  const std::string text = "secret words ü";
  ASSERT_TRUE(desk.injector.inject_text_inner(text).has_value());
  std::vector<std::string> lines;
  for (const auto& record : capture.records()) {
    // Other modules may log during the paste, so only this target counts. The Desk has no paste
    // target set, and no line naming the paste keys is expected among the five.
    if (record.target != "quillovoice_lib::injection") continue;
    EXPECT_EQ(record.level, log::Level::info);
    EXPECT_EQ(record.message.find("secret"), std::string::npos);
    lines.push_back(record.message);
  }
  const std::vector<std::string> expected = {
      "inject_text_inner: starting injection for 15 chars",
      "inject_text_inner: setting clipboard with text (len=15)",
      "inject_text_inner: clipboard set successfully",
      "inject_text_inner: INJECTING flag set, about to send Cmd+V",
      "inject_text_inner: Cmd+V sent, INJECTING flag cleared",
  };
  EXPECT_EQ(lines, expected);
}

TEST(InjectTextInner, EmptyTextStillPastes) {
  Desk desk;
  desk.clipboard.copy_text("original");
  ASSERT_TRUE(desk.injector.inject_text_inner("").has_value());
  EXPECT_EQ(desk.clipboard.text(), "");
  // Empty text gets no shortcut: Ctrl down, V down, V up and Ctrl up are still sent, and the
  // clipboard is emptied for the paste.
  EXPECT_EQ(desk.keys.events().size(), 4u);
}

// The one table of window kinds: the paste keys, the copy keys and the terminal flag, by window
// class, and by process name only where no class is known.
TEST(WindowKinds, TerminalsByWindowClassOrProcessName) {
  struct Row {
    std::vector<std::string> classes;
    std::string_view process;
    PasteKeys paste;
    CopyKeys copy;
    bool terminal;
  };
  using enum PasteKeys;
  using enum CopyKeys;
  // Paste keys, copy keys and the terminal flag are separate answers: cmd is a terminal that
  // copies with Ctrl+Shift+C yet pastes with Ctrl+V. Where two class names are given, one match is
  // enough, as with xterm beside UXTerm.
  const Row rows[] = {
      {{}, "", ctrl_v, ctrl_c, false},
      {{"mousepad", "Mousepad"}, "mousepad", ctrl_v, ctrl_c, false},
      {{"gedit", "Gedit"}, "", ctrl_v, ctrl_c, false},
      {{"xterm", "XTerm"}, "xterm", shift_insert, primary, true},
      {{"xterm", "UXTerm"}, "xterm", shift_insert, primary, true},
      {{"urxvt", "URxvt"}, "", shift_insert, primary, true},
      {{"gnome-terminal-server", "Gnome-terminal"}, "", ctrl_shift_v, ctrl_shift_c, true},
      {{"konsole", "konsole"}, "", ctrl_shift_v, ctrl_shift_c, true},
      {{"xfce4-terminal", "Xfce4-terminal"}, "xfce4-terminal", ctrl_shift_v, ctrl_shift_c, true},
      {{"Alacritty", "Alacritty"}, "", ctrl_shift_v, ctrl_shift_c, true},
      {{"kitty"}, "", ctrl_shift_v, ctrl_shift_c, true},
      {{"foot"}, "", ctrl_shift_v, ctrl_shift_c, true},
      {{"wezterm"}, "", ctrl_shift_v, ctrl_shift_c, true},
      {{"tilix", "Tilix"}, "", ctrl_shift_v, ctrl_shift_c, true},
      {{"terminator", "Terminator"}, "python3", ctrl_shift_v, ctrl_shift_c, true},
      {{"st-256color", "st"}, "", ctrl_shift_v, ctrl_shift_c, true},
      // only whole names count
      {{"xterminal", "Sterm"}, "", ctrl_v, ctrl_c, false},
      // the class decides where one is known, the process name only where none is
      {{"mousepad", "Mousepad"}, "xterm", ctrl_v, ctrl_c, false},
      {{}, "xterm", shift_insert, primary, true},
      {{}, "xfce4-terminal", ctrl_shift_v, ctrl_shift_c, true},
      {{}, "gnome-terminal-server", ctrl_shift_v, ctrl_shift_c, true},
      {{}, "cmd", ctrl_v, ctrl_shift_c, true},
      {{}, "windowsterminal", ctrl_v, ctrl_shift_c, true},
      {{}, "notepad", ctrl_v, ctrl_c, false},
  };
  for (const Row& row : rows) {
    const std::string name =
        (row.classes.empty() ? std::string() : row.classes.back()) + "/" + std::string(row.process);
    EXPECT_EQ(window_kind(row.classes, row.process), (WindowKind{row.paste, row.copy, row.terminal})) << name;
    // With a class known the two functions may disagree: Mousepad run by a process named xterm is
    // no terminal by class, but the process name alone says it is. Only rows without a class can
    // be compared.
    if (row.classes.empty()) {
      EXPECT_EQ(is_terminal_process(row.process), row.terminal) << name;
    }
  }
}

// A desk whose focused window has class names, with or without a PRIMARY selection.
struct TerminalDesk : Desk {
  std::shared_ptr<platform::fake::FakeForegroundWindow> window =
      std::make_shared<platform::fake::FakeForegroundWindow>();
  // Created in both cases but handed to the injector only when with_primary is set. Otherwise the
  // injector gets a null pointer and has to manage without PRIMARY.
  std::shared_ptr<FakeClipboard> primary = std::make_shared<FakeClipboard>();

  TerminalDesk(std::vector<std::string> classes, bool with_primary) {
    platform::ForegroundInfo info;
    info.window_classes = std::move(classes);
    window->set_current(info);
    injector.set_paste_target(window, with_primary ? primary : nullptr);
  }
};

TEST(InjectTextInner, PasteKeysFollowTheFocusedWindow) {
  constexpr VirtualKey insert = 0x2D;
  struct Row {
    const char* name;
    std::vector<std::string> classes;
    bool with_primary;
    Events expected;  // with Shift held by the user
    const char* logged;
    const char* answered;  // the keys the paste answers
  };
  // The Shift held by the user is released first, even when the paste needs Shift itself; the
  // paste then presses and releases its own. Ctrl+Shift+V therefore takes nine events: one
  // release, six for the paste and two afterwards. The XTerm row without PRIMARY falls back to
  // Ctrl+Shift+V, because Shift+Insert in xterm inserts that selection. The log names the last
  // class in the list.
  const Row rows[] = {
      {"editor: Ctrl+V",
       {"mousepad", "Mousepad"},
       true,
       {key_up(shift), key_down(ctrl), key_down(v_key), key_up(v_key), key_up(ctrl), key_down(shift),
        key_up(shift)},
       "inject_text_inner: paste keys Ctrl+V (window class Mousepad)",
       "Ctrl+V"},
      {"terminal: Ctrl+Shift+V",
       {"kitty", "kitty"},
       true,
       {key_up(shift), key_down(ctrl), key_down(shift), key_down(v_key), key_up(v_key), key_up(shift),
        key_up(ctrl), key_down(shift), key_up(shift)},
       "inject_text_inner: paste keys Ctrl+Shift+V (window class kitty)",
       "Ctrl+Shift+V"},
      {"xterm: Shift+Insert",
       {"xterm", "XTerm"},
       true,
       {key_up(shift), key_down(shift), key_down(insert), key_up(insert), key_up(shift), key_down(shift),
        key_up(shift)},
       "inject_text_inner: paste keys Shift+Insert (window class XTerm)",
       "Shift+Insert"},
      {"xterm without a PRIMARY selection: Ctrl+Shift+V",
       {"xterm", "XTerm"},
       false,
       {key_up(shift), key_down(ctrl), key_down(shift), key_down(v_key), key_up(v_key), key_up(shift),
        key_up(ctrl), key_down(shift), key_up(shift)},
       "inject_text_inner: paste keys Ctrl+Shift+V (window class XTerm)",
       "Ctrl+Shift+V"},
      {"no window class known: Ctrl+V",
       {},
       true,
       {key_up(shift), key_down(ctrl), key_down(v_key), key_up(v_key), key_up(ctrl), key_down(shift),
        key_up(shift)},
       "inject_text_inner: paste keys Ctrl+V (window class unknown)",
       "Ctrl+V"},
  };
  for (const Row& row : rows) {
    log::Capture capture;
    TerminalDesk desk(row.classes, row.with_primary);
    desk.keys.hold(shift);
    // Calls paste directly because it answers which keys were sent, which the fallback can make
    // different from the window's entry in the table.
    const auto pasted = desk.injector.paste("hi");
    ASSERT_TRUE(pasted.has_value()) << row.name;
    EXPECT_EQ(paste_keys_name(*pasted), row.answered) << row.name;
    EXPECT_EQ(desk.keys.events(), row.expected) << row.name;
    EXPECT_EQ(desk.clipboard.text(), "hi") << row.name;
    bool logged = false;
    for (const auto& record : capture.records()) logged = logged || record.message == row.logged;
    EXPECT_TRUE(logged) << row.name;
  }
}

TEST(InjectTextInner, ShiftInsertPutsTheTextOnPrimaryAndBringsItsTextBack) {
  {  // both selections get the text; both have their own text back 1.2 s later
    TerminalDesk desk({"xterm", "XTerm"}, true);
    desk.clipboard.copy_text("copied");
    desk.primary->copy_text("selected");
    ASSERT_TRUE(desk.injector.inject_text_inner("dictated").has_value());
    EXPECT_EQ(desk.clipboard.text(), "dictated");
    EXPECT_EQ(desk.primary->text(), "dictated");
    desk.clock.advance(1200ms);
    EXPECT_EQ(desk.clipboard.text(), "copied");
    EXPECT_EQ(desk.primary->text(), "selected");
  }
  {  // a selection the user makes meanwhile is kept; an empty PRIMARY keeps the text
    TerminalDesk desk({"xterm", "XTerm"}, true);
    desk.clipboard.copy_text("copied");
    ASSERT_TRUE(desk.injector.inject_text_inner("first").has_value());
    desk.clock.advance(5s);
    // PRIMARY was empty before this paste, so there was nothing to save and the dictated text
    // stays. The clipboard did have text and is restored on its own, so the two selections do not
    // depend on each other.
    EXPECT_EQ(desk.primary->text(), "first");
    desk.primary->copy_text("selected");
    ASSERT_TRUE(desk.injector.inject_text_inner("second").has_value());
    desk.clock.advance(500ms);
    desk.primary->copy_text("selected later");
    desk.clock.advance(5s);
    EXPECT_EQ(desk.primary->text(), "selected later");
    EXPECT_EQ(desk.clipboard.text(), "copied");
  }
  {  // other windows leave PRIMARY alone
    TerminalDesk desk({"kitty"}, true);
    desk.primary->copy_text("selected");
    ASSERT_TRUE(desk.injector.inject_text_inner("dictated").has_value());
    EXPECT_EQ(desk.primary->writes_of("dictated"), 0u);
  }
  {  // PRIMARY refuses the text: nothing is sent
    TerminalDesk desk({"xterm", "XTerm"}, true);
    // The clipboard works here and only PRIMARY refuses. Sending Shift+Insert anyway would insert
    // whatever the selection held before, so the paste stops with the same error as for the
    // clipboard.
    desk.primary->fail_stores(true);
    EXPECT_EQ(desk.injector.inject_text_inner("dictated"),
              std::unexpected(std::string("Failed to set clipboard: Unknown error while interacting with the "
                                          "clipboard: Could not place the specified text to the clipboard")));
    EXPECT_TRUE(desk.keys.events().empty());
  }
}

TEST(Injector, MachineStandInsFailClearlyAndKeepTheText) {
  // Drops any injector set earlier in the process, so that injector() supplies its default one.
  // That one fails when opening the keys, which comes after the clipboard write, so the text can
  // still be read back below.
  set_injector(nullptr);
  const auto shared = injector();
  EXPECT_EQ(shared, injector());  // one injector for every caller
  EXPECT_EQ(
      shared->inject_text_inner("dictated"),
      std::unexpected(std::string("headless-keys init failed: no keyboard input simulator on this desktop")));
  EXPECT_EQ(platform::clipboard()->get_text().value(), std::optional<std::string>("dictated"));
}

}  // namespace
}  // namespace quillo::injection

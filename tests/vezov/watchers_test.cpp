/*
 * Runs the hover monitor and the theme watcher for a fixed number of passes on a manual clock, so
 * each run returns by itself and takes no real time. The fakes supply the inputs: pointer,
 * application in front, window state and theme. The results are read from the recorded calls and
 * events, the log and the flags in state_->pulse. Those flags and the ThemeMemory passed in
 * outlive a run, so one test can call a watcher repeatedly and each run continues from the last.
 */
#include "vezov/pulse_watchers.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "dictation/dictation.hpp"
#include "log/log.hpp"
#include "platform/fake/manual_clock.hpp"
#include "platform/shell.hpp"
#include "pulse_fixture.hpp"
#include "support/dictation_fixture.hpp"
#include "support/pulse_fixture.hpp"

namespace quillo::vezov {
namespace {

using namespace std::chrono_literals;
using platform::ForegroundInfo;
using platform::ScreenRect;

const ScreenRect whole_monitor{0, 0, 1920, 1080};

// The path is fixed, which is why the click targets below carry the name "notepad"; title, process
// id, rectangle and title bar are what the tests vary.
ForegroundInfo app_in_front(std::u16string title, std::uint32_t pid, ScreenRect rect, bool caption) {
  return ForegroundInfo{std::move(title), u"/usr/bin/notepad", pid, rect, whole_monitor, caption};
}

// The Vezov window at logical (100, 200) and a pointer placed in the window's logical pixels.
class WatchersTest : public PulseTest {
 protected:
  // Creates the window directly, not by the show command, so its place is a round number that
  // makes pointer positions easy to check. The process id 4242 marks this program, while 77 is
  // another application. Records are cleared last so that creation does not show up in the call
  // lists.
  void SetUp() override {
    PulseTest::SetUp();
    ASSERT_TRUE(create_pulse_window(shell_, 100, 200));
    foreground_->set_own_process_id(4242);
    foreground_->set_current(app_in_front(u"Notes", 77, {0, 0, 800, 600}, true));
    shell_->clear_records();
  }

  // Turns a point inside the window into the screen's physical pixels. With the window at (100,
  // 200), the point (44, 54) becomes (144, 254) at scale 1 and (216, 381) at scale 1.5. The casts
  // cut off fractions, so points should be chosen whose product is whole, or the event will report
  // a different position.
  void point_at(double x, double y, double scale = 1.0) {
    const auto place = bar()->state().position;
    foreground_->set_cursor_position(static_cast<std::int32_t>((place.x + x) * scale),
                                     static_cast<std::int32_t>((place.y + y) * scale));
  }

  void hover(std::size_t passes) { run_pulse_hover_monitor(shell_, capture_, clock_, passes); }

  std::vector<std::string> hover_events() {
    std::vector<std::string> out;
    for (const auto& e : shell_->events()) {
      if (e.event == "pulse-hover") out.push_back(e.payload);
    }
    return out;
  }

  std::size_t hides() {
    std::size_t n = 0;
    for (const auto& call : shell_->calls()) n += call == "window quillo-bar hide";
    return n;
  }

  platform::fake::ManualClock clock_;
  // Reads the fake when called, not when built, so each pass sees the application that is in front
  // at that time.
  TargetCapture capture_ = [this] { return dictation::capture_foreground_target(*foreground_); };
};

// In the 120 x 80 window only a pill counts: x from 44 to 76, which is 60 plus or minus 16, and y
// from 54 to the bottom at 80. In the 248 x 30 window every point counts. Rows just past an edge,
// such as 43.9 or 80.1, fix the borders, and the 200 x 80 row shows that being wider than the
// collapsed window is not enough to count as expanded.
TEST(PulseHotZone, CollapsedPillAndWholeExpandedWindowEdgesIncluded) {
  struct Row {
    double width, height, x, y;
    bool inside;
  };
  const Row rows[] = {
      {120, 80, 44, 54, true},    {120, 80, 76, 80, true},      {120, 80, 60, 67, true},
      {120, 80, 43.9, 60, false}, {120, 80, 60, 80.1, false},   {120, 80, 76.1, 60, false},
      {120, 80, 60, 53.9, false}, {120, 80, 10, 10, false},     {248, 30, 0, 0, true},
      {248, 30, 248, 30, true},   {248, 30, 124, 15, true},     {248, 30, 248.1, 10, false},
      {248, 30, -0.1, 10, false}, {248, 30, 124, 30.01, false}, {200, 80, 10, 10, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(in_pulse_hot_zone(r.width, r.height, r.x, r.y), r.inside)
        << r.width << "x" << r.height << " at " << r.x << "," << r.y;
  }
}

TEST_F(WatchersTest, HoverEventEveryPassInsideAndOnceOnLeaving) {
  point_at(44, 54);
  hover(5);
  EXPECT_EQ(clock_.elapsed(), 200ms);
  EXPECT_EQ(hover_events(), std::vector<std::string>(5, R"({"hovering":true,"x":44.0,"y":54.0})"));
  EXPECT_TRUE(state_->pulse.hovered());

  shell_->clear_records();
  // One pixel below the pill's bottom edge of 80, which still counts as inside. Of the three
  // passes only the first finds the hover flag set, so only that one sends an event.
  point_at(60, 81);
  hover(3);
  EXPECT_EQ(hover_events(), (std::vector<std::string>{R"({"hovering":false,"x":60.0,"y":81.0})"}));
  EXPECT_FALSE(state_->pulse.hovered());

  // Hidden by the command while the pointer is inside: nothing more is sent.
  point_at(50, 60);
  hover(1);
  shell_->clear_records();
  hide_quillo_bar(shell_);
  hover(3);
  EXPECT_TRUE(hover_events().empty());
}

TEST_F(WatchersTest, PointerReadInPhysicalPixelsAtTheWindowScale) {
  bar()->set_scale(1.5);
  point_at(44, 54, 1.5);
  hover(1);
  EXPECT_EQ(hover_events(), (std::vector<std::string>{R"({"hovering":true,"x":44.0,"y":54.0})"}));

  // The expanded window counts whole.
  ASSERT_TRUE(bar()->set_size(pulse_expanded_size));
  shell_->clear_records();
  // This point lies far outside the collapsed pill's 44 to 76, so a hover here can only come from
  // the expanded rule.
  point_at(246, 2, 1.5);
  hover(1);
  EXPECT_EQ(hover_events(), (std::vector<std::string>{R"({"hovering":true,"x":246.0,"y":2.0})"}));
}

TEST_F(WatchersTest, HoverFollowsTheFlagsAndSkipsPassesWhoseReadsFail) {
  point_at(50, 60);
  hover(1);
  ASSERT_TRUE(state_->pulse.hovered());

  // A failed read ends the pass with nothing changed.
  shell_->clear_records();
  shell_->fail("window.position", "busy");
  // The new point is outside the pill, so a pass that did read the position would clear the hover
  // and send an event. point_at itself uses the fake's stored state and is not affected by the
  // failing read.
  point_at(0, 0);
  hover(2);
  EXPECT_TRUE(hover_events().empty());
  EXPECT_TRUE(state_->pulse.hovered());
  shell_->fail("window.position", "");

  // Hidden for a full-screen application: one event that clears the hover, then none.
  state_->pulse.set_hidden_fullscreen(true);
  // The first pass finds the hover set, clears it and reports it; the other two find nothing left
  // to clear.
  hover(3);
  EXPECT_EQ(hover_events(), (std::vector<std::string>{R"({"hovering":false,"x":0.0,"y":0.0})"}));
  EXPECT_FALSE(state_->pulse.hovered());
  state_->pulse.set_hidden_fullscreen(false);

  // Visible but without a window: the flag is cleared, silently.
  ASSERT_TRUE(bar()->close());
  (void)state_->pulse.swap_hovered(true);
  shell_->clear_records();
  hover(1);
  EXPECT_FALSE(state_->pulse.hovered());
  EXPECT_TRUE(hover_events().empty());
}

TEST_F(WatchersTest, PreClickTargetIsTheOtherApplicationInFrontWhileNothingRuns) {
  const dictation::DictationTarget notes{"notepad", "Notes", 77};
  point_at(50, 60);
  hover(1);
  EXPECT_EQ(state_->pulse.pre_click_target(), notes);

  // Outside the pill the target stays as it is.
  foreground_->set_current(app_in_front(u"Mail", 78, {0, 0, 800, 600}, true));
  // Mail is now in front, but the pointer is in the window's transparent part, so the earlier
  // target must survive.
  point_at(5, 5);
  hover(1);
  EXPECT_EQ(state_->pulse.pre_click_target(), notes);

  // While a dictation or a Vaver Avor runs, hovering never changes the target.
  point_at(50, 60);
  // The pointer is back inside and Mail is still in front, so a capture would replace Notes with
  // Mail; an unchanged target shows that none took place.
  quillo::test::dictation_fixture(*state_).dictation_state.set(dictation::DictationState::recording("s1"));
  hover(2);
  EXPECT_EQ(state_->pulse.pre_click_target(), notes);
  // Back to idle before the other state is set, so each of the two is shown to block the capture
  // by itself.
  quillo::test::dictation_fixture(*state_).dictation_state.set(dictation::DictationState{});
  quillo::test::command_fixture(*state_).command_state.set(
      command_mode::CommandState{command_mode::CommandState::Kind::copying, {}});
  hover(2);
  EXPECT_EQ(state_->pulse.pre_click_target(), notes);
  quillo::test::command_fixture(*state_).command_state.set(command_mode::CommandState{});

  // This program's own window in front leaves the target empty; so does no window at all.
  foreground_->set_current(app_in_front(u"Quillo Voice", 4242, {0, 0, 1300, 860}, true));
  hover(1);
  EXPECT_FALSE(state_->pulse.pre_click_target().has_value());
  // The step before left the target empty, so it is filled again; otherwise the last check would
  // pass without the monitor doing anything.
  quillo::test::place_pre_click_target(state_->pulse, notes);
  foreground_->set_current(std::nullopt);
  hover(1);
  EXPECT_FALSE(state_->pulse.pre_click_target().has_value());
}

TEST(FullScreenRule, NoTitleBarAndTheWholeMonitorCovered) {
  auto foreground = std::make_shared<platform::fake::FakeForegroundWindow>();
  platform::set_foreground_window(foreground);
  struct Row {
    const char* what;
    std::optional<ForegroundInfo> info;
    bool fullscreen;
  };
  // Both conditions are needed: no title bar, and a rectangle that reaches every edge of the
  // monitor. One from -8 to 1928 passes because going beyond an edge is allowed, while a left edge
  // of 1 or a bottom of 1040 falls short.
  const Row rows[] = {
      {"no window in front", std::nullopt, false},
      {"caption-less over the whole monitor", app_in_front(u"Video", 5, whole_monitor, false), true},
      {"caption-less and larger than the monitor", app_in_front(u"Game", 5, {-8, -8, 1928, 1088}, false),
       true},
      {"maximised with a title bar", app_in_front(u"Editor", 5, {-8, -8, 1928, 1088}, true), false},
      {"caption-less over the work area only", app_in_front(u"Panel", 5, {0, 0, 1920, 1040}, false), false},
      {"caption-less one pixel short at the left", app_in_front(u"Panel", 5, {1, 0, 1920, 1080}, false),
       false},
      {"caption-less without a rectangle", ForegroundInfo{u"X", u"/x", 5, std::nullopt, whole_monitor, false},
       false},
  };
  for (const Row& row : rows) {
    foreground->set_current(row.info);
    EXPECT_EQ(foreground_is_fullscreen(), row.fullscreen) << row.what;
  }
  // A foreground window that cannot be read counts as not full-screen.
  foreground->fail_current("access denied");
  EXPECT_FALSE(foreground_is_fullscreen());
  // This test has no fixture to take the fake out again, so it is removed here. The checks above
  // are EXPECTs, which let the test run on to this line even when one fails.
  platform::set_foreground_window(nullptr);
}

TEST_F(WatchersTest, FullScreenApplicationHidesTheWindowUntilItEnds) {
  ThemeMemory theme;
  log::Capture capture;
  const std::string hidden = "Vezov hidden \u2014 foreground app is fullscreen";
  const std::string restored = "Vezov restored \u2014 foreground app exited fullscreen";

  foreground_->set_current(app_in_front(u"Video", 5, whole_monitor, false));
  run_pulse_theme_watcher(shell_, theme, clock_, 3);
  // Three passes of 500 ms each.
  EXPECT_EQ(clock_.elapsed(), 1500ms);
  EXPECT_EQ(hides(), 3u);  // hidden on every pass, logged once
  EXPECT_EQ(capture.count(hidden), 1u);
  EXPECT_TRUE(state_->pulse.hidden_fullscreen());
  // The visible flag stays set although the window is off the screen: the flag says that it should
  // be shown, and the restore below depends on it.
  EXPECT_TRUE(state_->pulse.visible());
  EXPECT_FALSE(bar()->state().visible);

  foreground_->set_current(app_in_front(u"Notes", 77, {0, 0, 800, 600}, true));
  shell_->clear_records();
  run_pulse_theme_watcher(shell_, theme, clock_, 2);
  // Two passes but one show call: the first clears the full-screen flag, so the second has nothing
  // to restore.
  EXPECT_EQ(shell_->calls(), (std::vector<std::string>{"window quillo-bar show"}));
  EXPECT_EQ(capture.count(restored), 1u);
  EXPECT_FALSE(state_->pulse.hidden_fullscreen());
  EXPECT_TRUE(bar()->state().visible);

  // Hidden by the command: a full-screen application neither hides nor logs.
  hide_quillo_bar(shell_);
  capture.clear();
  shell_->clear_records();
  foreground_->set_current(app_in_front(u"Video", 5, whole_monitor, false));
  run_pulse_theme_watcher(shell_, theme, clock_, 2);
  EXPECT_TRUE(shell_->calls().empty());
  EXPECT_TRUE(capture.records().empty());

  // Hidden by the command while the watcher keeps it hidden: the end shows and logs nothing.
  ASSERT_TRUE(ensure_pulse_visible(shell_));
  // Video has stayed in front since the step above, so one pass is enough to hide the window
  // again.
  run_pulse_theme_watcher(shell_, theme, clock_, 1);
  ASSERT_TRUE(state_->pulse.hidden_fullscreen());
  hide_quillo_bar(shell_);
  capture.clear();
  shell_->clear_records();
  foreground_->set_current(std::nullopt);
  // The hide command withdrew the wish to see the window, so the end of full-screen must not bring
  // it back.
  run_pulse_theme_watcher(shell_, theme, clock_, 2);
  EXPECT_TRUE(shell_->calls().empty());
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(WatchersTest, ThemeChangeRefreshesTheTrayIconAfterTheFirstRead) {
  platform::TrayConfig tray;
  tray.id = "quillo-tray";
  ASSERT_TRUE(shell_->build_tray(std::move(tray)));
  ThemeMemory theme;
  log::Capture capture;
  desktop_->set_light_theme(false);
  run_pulse_theme_watcher(shell_, theme, clock_, 3);  // the first read only remembers
  // Returns how many queued pieces of work ran. The watcher does not touch the tray icon itself
  // but queues the refresh for the main thread, so 0 means that none was requested.
  EXPECT_EQ(shell_->run_main_thread_work(), 0u);
  EXPECT_TRUE(capture.records().empty());

  desktop_->set_light_theme(true);
  run_pulse_theme_watcher(shell_, theme, clock_, 1);  // seen within one period of 500 ms
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Taskbar theme changed to light, refreshing tray icon");
  EXPECT_EQ(records[0].target, "quillovoice_lib::tray_anim");
  EXPECT_EQ(shell_->run_main_thread_work(), 1u);
  // The icon is looked at only after the queued work has run, since that work is what fills it.
  EXPECT_FALSE(shell_->tray()->icon.rgba.empty());

  // The same ThemeMemory is passed again, so this run compares with the light theme seen before
  // instead of starting with a first read.
  run_pulse_theme_watcher(shell_, theme, clock_, 2);  // no change, no refresh
  EXPECT_EQ(shell_->run_main_thread_work(), 0u);
  desktop_->set_light_theme(false);
  run_pulse_theme_watcher(shell_, theme, clock_, 1);
  EXPECT_EQ(capture.count("Taskbar theme changed to dark, refreshing tray icon"), 1u);
}

}  // namespace
}  // namespace quillo::vezov

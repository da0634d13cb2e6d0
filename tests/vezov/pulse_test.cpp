/*
 * Drives the window's commands through the fake shell and compares four things: the command's
 * answer, the recorded window calls, the sent events and the flags in state_->pulse. The fixture
 * signs a user in, installs one monitor and clears the shell's records, which then pile up until
 * clear_records(), so a test that expects an exact call list clears them before the step it looks
 * at. The window's own visibility and the visible flag in the shared state are separate, and
 * several tests set them apart to see which one the code under test reads.
 */
#include "vezov/pulse.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ipc/command_table.hpp"
#include "log/log.hpp"
#include "platform/shell.hpp"
#include "pulse_fixture.hpp"
#include "support/pulse_fixture.hpp"

namespace quillo::vezov {
namespace {

using platform::LogicalPosition;
using platform::Monitor;
using platform::ScreenRect;

// Wraps the text the way a failed command answers it, so that a whole invoke() result can be
// compared with EXPECT_EQ.
platform::InvokeResult error(std::string text) { return std::unexpected(std::move(text)); }

const std::string sync_payload = R"({"interactive":true})";

// Counts the sync events and checks target and payload of each one on the way, so a count of 1 in
// a test also vouches for the event's content.
std::size_t sync_events(platform::fake::FakeShell& shell) {
  std::size_t n = 0;
  for (const auto& e : shell.events()) {
    if (e.event == "pulse-interactive-sync") {
      EXPECT_EQ(e.target, "");
      EXPECT_EQ(e.payload, sync_payload);
      ++n;
    }
  }
  return n;
}

// The expected places are logical pixels: centred across the work area, with the window's bottom 8
// above the area's bottom. At scale 1 a 120 x 80 window gets x = 960 - 60 = 900 and y = 1040 - 80
// - 8 = 952. At scale 1.5 the area is divided first: x = 1280 / 2 - 60 = 580. With the task bar at
// the left the centre moves to (100 + 1920) / 2 = 1010, so x = 950.
TEST_F(PulseTest, PlacedOnTheWorkAreaOfTheMonitorHoldingTheOrigin) {
  struct Row {
    const char* what;
    std::vector<Monitor> monitors;
    platform::LogicalSize size;
    LogicalPosition expected;
  };
  // Listed first in the last row, so taking simply the first monitor would give a wrong place
  // there.
  const Monitor left_of_primary{{-1280, 0, 0, 1024}, ScreenRect{-1280, 0, 0, 984}, 1.0};
  const Row rows[] = {
      {"scale 1", {monitor(1.0)}, {120, 80}, {900, 952}},
      {"scale 1.5", {monitor(1.5)}, {120, 80}, {580, 1040 / 1.5 - 88}},
      {"expanded", {monitor(1.0)}, {248, 30}, {836, 1002}},
      {"no work area: the whole monitor",
       {Monitor{{0, 0, 1920, 1080}, std::nullopt, 1.0}},
       {120, 80},
       {900, 992}},
      {"task bar at the left",
       {Monitor{{0, 0, 1920, 1080}, ScreenRect{100, 0, 1920, 1080}, 1.0}},
       {120, 80},
       {950, 992}},
      {"a second monitor left of the primary", {left_of_primary, monitor(1.0)}, {120, 80}, {900, 952}},
  };
  for (const Row& row : rows) {
    desktop_->set_monitors(row.monitors);
    const auto place = pulse_position(shell_, row.size.width, row.size.height);
    ASSERT_TRUE(place.has_value()) << row.what << ": " << place.error();
    EXPECT_DOUBLE_EQ(place->x, row.expected.x) << row.what;
    EXPECT_DOUBLE_EQ(place->y, row.expected.y) << row.what;
  }
  // Ties the formula in the table to the literal that the show test expects for the same size and
  // scale.
  EXPECT_DOUBLE_EQ(1040 / 1.5 - 88, 605.3333333333334);

  // This monitor ends at x = 0, so the origin lies on its right edge; the error shows that this
  // edge does not count as part of the monitor.
  desktop_->set_monitors({left_of_primary});
  EXPECT_EQ(pulse_position(shell_, 120, 80).error(), "No primary monitor");
  desktop_->set_monitors({});
  EXPECT_EQ(pulse_position(shell_, 120, 80).error(), "No primary monitor");
  // A failed monitor query has its own text with the reason appended, distinct from a query that
  // succeeds but finds no monitor at the origin.
  desktop_->fail_monitors("the display went away");
  EXPECT_EQ(pulse_position(shell_, 120, 80).error(), "Monitor error: the display went away");
}

TEST_F(PulseTest, CommandRowsAndTheirArguments) {
  const std::pair<const char*, bool> rows[] = {
      {"show_quillo_bar", true},
      {"hide_quillo_bar", false},
      {"reset_pulse_position", true},
      {"set_pulse_interactive", false},
      {"set_pulse_click_instant", false},
      {"toggle_dictation_cmd", false},
      {"pulse_click_toggle_dictation_cmd", false},
  };
  for (const auto& [name, asynchronous] : rows) {
    const ipc::Command* command = ipc::command_table().find(name);
    ASSERT_NE(command, nullptr) << name;
    EXPECT_EQ(command->asynchronous, asynchronous) << name;
  }
  // The payload defaults to an empty object, so the command is refused for its missing argument
  // before it does anything.
  EXPECT_EQ(invoke("set_pulse_interactive"),
            error(platform::invalid_argument_error("set_pulse_interactive", "interactive",
                                                   "missing required key interactive")));
}

TEST_F(PulseTest, ShowCreatesTheWindowOnceAndThenPlacesAndShowsItAgain) {
  log::Capture capture;
  ASSERT_EQ(invoke("show_quillo_bar"), null_);
  const auto window = bar();
  ASSERT_TRUE(window);
  const platform::WindowConfig& c = window->config();
  EXPECT_EQ(c.label, "quillo-bar");
  EXPECT_EQ(c.page, "quillo-bar.html");
  EXPECT_EQ(c.title, "");
  EXPECT_EQ(c.size, (platform::LogicalSize{120, 80}));
  EXPECT_EQ(c.position, (LogicalPosition{900, 952}));
  EXPECT_TRUE(c.visible && c.transparent && c.always_on_top && c.skip_taskbar && c.accept_first_mouse);
  EXPECT_FALSE(c.decorations || c.shadow || c.resizable || c.focus || c.focusable);
  // The list is compared whole and in order. Size and position travel in the window's
  // configuration on creation, so no set_size, set_position or show call may appear here.
  EXPECT_EQ(shell_->calls(), (std::vector<std::string>{"create_window quillo-bar quillo-bar.html",
                                                       "window quillo-bar set_focusable false"}));
  EXPECT_EQ(sync_events(*shell_), 1u);
  EXPECT_TRUE(state_->pulse.visible());
  EXPECT_EQ(capture.count("Showing Vezov window: size=120x80, pos=(900, 952)"), 1u);

  // Moved and hidden meanwhile: the second call puts it back at its place and shows it.
  ASSERT_TRUE(window->set_position({5, 5}));
  ASSERT_TRUE(window->hide());
  // Hiding the window directly does not go through the command, so the flag in the shared state is
  // cleared by hand to match.
  state_->pulse.mark_hidden();
  shell_->clear_records();
  // The changed scale moves the right place, so the second call passes only if it works the
  // position out again instead of reusing the one from creation.
  desktop_->set_monitors({monitor(1.5)});
  ASSERT_EQ(invoke("show_quillo_bar"), null_);
  const LogicalPosition place = pulse_position(shell_, 120, 80).value();
  EXPECT_DOUBLE_EQ(place.y, 605.3333333333334);
  EXPECT_EQ(shell_->calls(),
            (std::vector<std::string>{"window quillo-bar set_size 120x80",
                                      fmt::format("window quillo-bar set_position {},{}", place.x, place.y),
                                      "window quillo-bar set_focusable false", "window quillo-bar show"}));
  EXPECT_EQ(sync_events(*shell_), 1u);
  EXPECT_TRUE(window->state().visible);
  EXPECT_TRUE(state_->pulse.visible());
  EXPECT_EQ(shell_->window_labels().size(), 2u);  // "main" and the one Vezov window

  // Failed single calls are ignored.
  shell_->fail("window.show", "gone");
  // Both the show call and the event now fail, yet the command still answers null.
  shell_->fail("emit", "no pages");
  EXPECT_EQ(invoke("show_quillo_bar"), null_);
}

TEST_F(PulseTest, ShowWithoutAccessTokenHidesTheWindowAndClearsItsState) {
  ASSERT_EQ(invoke("show_quillo_bar"), null_);
  (void)state_->pulse.swap_hovered(true);
  // Hover, full-screen flag and click target are all set beforehand, so the checks below see them
  // being cleared and not just still at their initial values.
  state_->pulse.set_hidden_fullscreen(true);
  quillo::test::place_pre_click_target(state_->pulse, dictation::DictationTarget{"notepad", "Untitled", 7});
  state_->account.replace_jwt(std::nullopt, app::SpeechTokenCache::keep);
  shell_->clear_records();

  EXPECT_EQ(invoke("show_quillo_bar"), error("Not authenticated"));
  // The window is hidden and kept, not closed: bar() still finds it on the next line.
  EXPECT_EQ(shell_->calls(), (std::vector<std::string>{"window quillo-bar hide"}));
  EXPECT_FALSE(bar()->state().visible);
  EXPECT_FALSE(state_->pulse.visible() || state_->pulse.hovered() || state_->pulse.hidden_fullscreen());
  EXPECT_FALSE(state_->pulse.pre_click_target().has_value());
  EXPECT_TRUE(shell_->events().empty());
}

TEST_F(PulseTest, ShowFailuresAnswerTheirTextAndChangeNothing) {
  shell_->fail("create_window", "no display");
  EXPECT_EQ(invoke("show_quillo_bar"), error("Failed to create Vezov window: no display"));
  EXPECT_FALSE(state_->pulse.visible());
  EXPECT_TRUE(shell_->events().empty());
  shell_->fail("create_window", "");

  desktop_->fail_monitors("no screen");
  EXPECT_EQ(invoke("show_quillo_bar"), error("Monitor error: no screen"));
  // Setting monitors also ends the failure armed above, as the changed answer shows.
  desktop_->set_monitors({});
  EXPECT_EQ(invoke("show_quillo_bar"), error("No primary monitor"));
  // Both monitor errors leave no window behind, so the position has to be worked out before the
  // window is created.
  EXPECT_FALSE(shell_->window(pulse_label));
  EXPECT_FALSE(state_->pulse.visible());
}

TEST_F(PulseTest, EnsureVisibleLeavesAVisibleWindowAlone) {
  state_->account.replace_jwt(std::nullopt, app::SpeechTokenCache::keep);
  EXPECT_EQ(ensure_pulse_visible(shell_).error(), "Not authenticated");
  // The sign-in check comes before creation, so a signed-out call leaves no window.
  EXPECT_FALSE(shell_->window(pulse_label));
  state_->account.replace_jwt("access-token", app::SpeechTokenCache::keep);

  // Absent: created as by the show command.
  ASSERT_TRUE(ensure_pulse_visible(shell_));
  ASSERT_TRUE(bar());
  EXPECT_EQ(sync_events(*shell_), 1u);
  EXPECT_TRUE(state_->pulse.visible());

  // Visible: nothing at all, not even its place.
  ASSERT_TRUE(bar()->set_position({3, 4}));
  // The flag now says hidden while the window is still on screen. That nothing is called shows
  // that the window's own visibility decides, and the last check of this step shows that the early
  // return does not repair the flag.
  state_->pulse.mark_hidden();
  shell_->clear_records();
  ASSERT_TRUE(ensure_pulse_visible(shell_));
  EXPECT_TRUE(shell_->calls().empty());
  EXPECT_EQ(bar()->state().position, (LogicalPosition{3, 4}));
  EXPECT_FALSE(state_->pulse.visible());

  // Hidden: placed and shown, without the focus call and the sync event of the show command.
  ASSERT_TRUE(bar()->hide());
  shell_->clear_records();
  ASSERT_TRUE(ensure_pulse_visible(shell_));
  EXPECT_EQ(shell_->calls(),
            (std::vector<std::string>{"window quillo-bar set_size 120x80",
                                      "window quillo-bar set_position 900,952", "window quillo-bar show"}));
  EXPECT_TRUE(shell_->events().empty());
  EXPECT_TRUE(state_->pulse.visible());

  // Visibility that cannot be read counts as hidden; a placement error is the answer.
  shell_->fail("window.is_visible", "unknown");
  // The window was shown a moment ago, so a readable visibility would have ended the call with
  // success. Getting as far as the monitor error proves that it was treated as hidden.
  desktop_->set_monitors({});
  EXPECT_EQ(ensure_pulse_visible(shell_).error(), "No primary monitor");
}

// Reset must keep the window's present size, collapsed or expanded, and works out the place for
// that size; with no window it answers an error and creates none.
TEST_F(PulseTest, ResetPlacesTheWindowForTheSizeItHasNow) {
  EXPECT_EQ(invoke("reset_pulse_position"), error("Vezov window not found"));
  ASSERT_EQ(invoke("show_quillo_bar"), null_);
  const auto window = bar();

  struct Row {
    platform::LogicalSize size;  // logical, as the window has it
    double scale;                // the monitor's and the window's
  };
  const Row rows[] = {{{248, 30}, 1.0}, {{120, 80}, 1.0}, {{248, 30}, 1.5}};
  for (const Row& row : rows) {
    desktop_->set_monitors({monitor(row.scale)});
    window->set_scale(row.scale);
    ASSERT_TRUE(window->set_size(row.size));
    // Moves the window away from the previous row's place, so a reset that did nothing could not
    // pass.
    ASSERT_TRUE(window->set_position({1, 1}));
    EXPECT_EQ(invoke("reset_pulse_position"), null_);
    const auto expected = pulse_position(shell_, row.size.width, row.size.height).value();
    EXPECT_DOUBLE_EQ(window->state().position.x, expected.x) << row.size.width << " " << row.scale;
    EXPECT_DOUBLE_EQ(window->state().position.y, expected.y) << row.size.width << " " << row.scale;
  }
  // The loop leaves the last row's result: 248 x 30 at scale 1.5 gives x = 640 - 124 = 516 and y =
  // 1040 / 1.5 - 30 - 8. These fixed numbers guard against pulse_position and the command being
  // wrong together.
  EXPECT_DOUBLE_EQ(window->state().position.x, 516);
  EXPECT_DOUBLE_EQ(window->state().position.y, 1040 / 1.5 - 38);

  const std::pair<const char*, const char*> failures[] = {
      {"window.size", "Failed to read Vezov size: gone"},
      {"window.set_position", "Failed to set position: gone"}};
  // Unlike the show command, which ignores failed single calls, reset reports each of these with
  // its own prefix and the reason.
  for (const auto& [operation, answer] : failures) {
    shell_->fail(operation, "gone");
    EXPECT_EQ(invoke("reset_pulse_position"), error(answer)) << operation;
    shell_->fail(operation, "");
  }
  desktop_->set_monitors({});
  EXPECT_EQ(invoke("reset_pulse_position"), error("No primary monitor"));
  desktop_->fail_monitors("x");
  EXPECT_EQ(invoke("reset_pulse_position"), error("Monitor error: x"));
  // A window scale that cannot be read counts as 1.
  desktop_->set_monitors({monitor(1.0)});
  shell_->fail("window.scale_factor", "unknown");
  EXPECT_EQ(invoke("reset_pulse_position"), null_);
}

TEST_F(PulseTest, InteractiveSwitchAndClickRecords) {
  EXPECT_EQ(invoke("set_pulse_interactive", R"({"interactive":false})"), null_);
  EXPECT_TRUE(shell_->calls().empty());  // no window: nothing happens

  ASSERT_EQ(invoke("show_quillo_bar"), null_);
  for (const bool interactive : {false, true}) {
    shell_->clear_records();
    // Doubled braces are fmt's escape for literal ones, so the payload reads {"interactive":false}
    // and then {"interactive":true}.
    EXPECT_EQ(invoke("set_pulse_interactive", fmt::format(R"({{"interactive":{}}})", interactive)), null_);
    EXPECT_EQ(shell_->calls(),
              (std::vector<std::string>{fmt::format("window quillo-bar set_ignore_cursor_events {}",
                                                    interactive ? "false" : "true")}));
    // The window property is the opposite of the argument: a non-interactive window lets the
    // pointer's events through.
    EXPECT_EQ(bar()->state().ignore_cursor_events, !interactive);
  }
  shell_->fail("window.set_ignore_cursor_events", "gone");
  EXPECT_EQ(invoke("set_pulse_interactive", R"({"interactive":true})"), null_);

  log::Capture capture;
  EXPECT_FALSE(state_->pulse.click_time().has_value());
  const auto before = runtime::now();
  EXPECT_EQ(invoke("set_pulse_click_instant"), null_);
  const auto first = state_->pulse.click_time();
  ASSERT_TRUE(first.has_value());
  // The click time is taken from the same clock as `before`, so it cannot be earlier; equality is
  // allowed because the clock may not have advanced in between.
  EXPECT_GE(*first, before);
  EXPECT_EQ(capture.count("Vezov click suppression flag set (200ms window)"), 1u);

  // The click command records the click before the toggle runs (signed out here, so the toggle
  // itself does nothing).
  state_->account.replace_jwt(std::nullopt, app::SpeechTokenCache::keep);
  EXPECT_EQ(invoke("pulse_click_toggle_dictation_cmd"), null_);
  EXPECT_GE(state_->pulse.click_time().value(), *first);
  EXPECT_EQ(capture.count("Vezov click: set suppression flag and toggling dictation"), 1u);
  // Still 1 from the separate command above: the click command records the time under its own log
  // line and does not write this one as well.
  EXPECT_EQ(capture.count("Vezov click suppression flag set (200ms window)"), 1u);
}

}  // namespace
}  // namespace quillo::vezov

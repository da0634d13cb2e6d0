/*
 * Drives the tray's menu, icon, close and second-start handlers against a fake shell and checks
 * what they did to the main window. A test sets the dictation state, the command state or the time
 * of the last click in the shared state_, then runs a handler through on_clock. It reads the
 * outcome from the window's state, the shell's recorded calls and events, and the captured log
 * lines. The runtime's clock is virtual, so click ages are exact to the millisecond.
 */
#include "tray/handlers.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "app/startup.hpp"
#include "log/log.hpp"
#include "platform/shell.hpp"
#include "support/dictation_fixture.hpp"
#include "tray/tray.hpp"
#include "vezov/pulse_fixture.hpp"

namespace quillo::tray {
namespace {

using namespace std::chrono_literals;
using platform::fake::FakeWindow;

// The Vezov fixture's shell, run on a virtual clock: the handlers run inside a task of the shell's
// run time, as the age of a Vezov click is read from its clock.
class TrayTest : public vezov::PulseTest {
 protected:
  void SetUp() override {
    vezov::PulseTest::SetUp();
    // Comes after the inherited set-up, because it hands state_ to the shell's builder.
    make_shell();
  }
  // A new shell with a hidden main window and no tray.
  void make_shell() {
    // State and runtime are shared with the shell before it, so a test that calls this again gets
    // a fresh window but keeps the dictation state, clicks and clock.
    platform::ShellBuilder builder;
    builder.manage(state_);
    builder.runtime(rt_);
    // Without this hook request_close would not reach the handler that hides the window.
    builder.on_window_event(app::on_window_close);
    platform::ShellContext context;
    context.windows = {platform::WindowConfig{.label = "main", .visible = false}};
    shell_ = platform::fake::FakeShell::build(builder.take(), context).value();
  }

  // Runs `f` on the run time (its clock is the virtual one).
  template <class F>
  void on_clock(F f) {
    // The callable is a parameter rather than a capture, so the coroutine's own frame holds it
    // while it runs.
    auto task = [](F f) -> runtime::Task<void> {
      f();
      co_return;
    };
    rt_->block_on(task(std::move(f)));
  }

  void menu(std::string_view id) {
    // Calls the handler directly, with no tray built, and returns when it has finished. The toggle
    // callback only counts; it starts no dictation.
    on_clock([&] { on_tray_menu_event(shell_, id, [this](const platform::AppHandle&) { ++toggles_; }); });
  }
  void clicked_ago(std::chrono::milliseconds age) {
    // Real time does not move this clock, so a click recorded as 1,999 ms old still has that age
    // when menu() runs next.
    on_clock([&] { state_->pulse.record_click(runtime::now() - age); });
  }
  // Returns a copy, so call it again after each action. The main window must exist, as the
  // looked-up pointer is dereferenced directly.
  FakeWindow::State main() { return std::dynamic_pointer_cast<FakeWindow>(shell_->window("main"))->state(); }
  std::vector<std::string> window_calls() {
    std::vector<std::string> out;
    for (const auto& call : shell_->calls()) {
      // The prefix is 12 characters long, so "window main show" is kept as "show"; calls on other
      // windows are left out.
      if (call.starts_with("window main ")) out.push_back(call.substr(12));
    }
    return out;
  }
  std::size_t navigations() {
    std::size_t n = 0;
    // The payload is JSON text, hence the quotes inside the string. An empty target is required,
    // so an event addressed to one window does not count.
    for (const auto& e : shell_->events())
      n += e.event == "navigate" && e.payload == "\"settings\"" && e.target.empty();
    return n;
  }

  std::shared_ptr<runtime::Runtime> rt_ =
      std::make_shared<runtime::Runtime>(runtime::Runtime::Options{.threads = 1, .virtual_time = true});
  int toggles_ = 0;
};

TEST_F(TrayTest, OpenShowsAndFocusesTheMainWindowWithItsLogLines) {
  log::Capture logged;
  menu("show");
  const auto records = logged.records();
  // Stops the test on a wrong count, as the lines below index three records.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message, "Tray: show action triggered");
  EXPECT_EQ(records[1].message,
            "show_main_window called: force=true, pulse_flag=false, pulse_native_visible=false");
  EXPECT_EQ(records[2].message, "show_main_window: showing and focusing main window");
  for (const auto& r : records) EXPECT_EQ(r.target, "quillovoice_lib");
  EXPECT_EQ(window_calls(), (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  EXPECT_TRUE(main().visible);
  EXPECT_TRUE(main().focused);
}

TEST_F(TrayTest, TheGuardsSkipWhileBusyAndRightAfterAVezovClick) {
  struct Row {
    const char* what;
    std::function<void()> arrange;
    const char* line;  // nullptr: shown
  };
  // The 2 s limit is exclusive: a click 1,999 ms old still suppresses the window, one of 2,000 ms
  // does not. The logged force=true does not lift these guards, since the menu's "show" is what
  // each row runs.
  const Row rows[] = {
      {"recording",
       [&] {
         quillo::test::dictation_fixture(*state_).dictation_state.set(
             dictation::DictationState::recording("s1"));
       },
       "show_main_window: skipping because dictation/command is active"},
      {"starting",
       [&] {
         quillo::test::dictation_fixture(*state_).dictation_state.set(dictation::DictationState::starting());
       },
       "show_main_window: skipping because dictation/command is active"},
      {"Vaver Avor",
       [&] { quillo::test::command_fixture(*state_).command_state.set(command_mode::CommandState::copying); },
       "show_main_window: skipping because dictation/command is active"},
      {"click 1,500 ms ago", [&] { clicked_ago(1500ms); },
       "show_main_window: suppressing for Vezov click (1500 ms old)"},
      {"click 1,999 ms ago", [&] { clicked_ago(1999ms); },
       "show_main_window: suppressing for Vezov click (1999 ms old)"},
      {"click 2,000 ms ago", [&] { clicked_ago(2000ms); }, nullptr},
      {"click long ago", [&] { clicked_ago(60s); }, nullptr},
  };
  for (const Row& row : rows) {
    // The rows share one shell and one state, so both modes, the click and the window are put back
    // first; otherwise a guard set by one row would decide the next.
    quillo::test::dictation_fixture(*state_).dictation_state.set(dictation::DictationState::idle());
    quillo::test::command_fixture(*state_).command_state.set(command_mode::CommandState::idle);
    clicked_ago(std::chrono::hours(1));  // the previous row's click, too old to count
    (void)shell_->window("main")->hide();
    // Must follow the hide above, whose own call could otherwise show up in window_calls().
    shell_->clear_records();
    row.arrange();
    log::Capture logged;
    menu("show");
    if (row.line) {
      EXPECT_EQ(logged.count(row.line), 1u) << row.what;
      EXPECT_FALSE(main().visible) << row.what;
      EXPECT_TRUE(window_calls().empty()) << row.what;
    } else {
      EXPECT_EQ(logged.count("show_main_window: showing and focusing main window"), 1u) << row.what;
      EXPECT_TRUE(main().visible) << row.what;
    }
  }
  // The click instant stays: every call within the 2 s is suppressed.
  quillo::test::dictation_fixture(*state_).dictation_state.set(dictation::DictationState::idle());
  clicked_ago(1500ms);
  menu("show");
  EXPECT_TRUE(state_->pulse.click_time().has_value());
}

TEST_F(TrayTest, ADoubleClickShowsTheWindowWhateverRuns) {
  quillo::test::dictation_fixture(*state_).dictation_state.set(dictation::DictationState::recording("s1"));
  // A running dictation and a fresh click would each be enough to stop the menu's "show"; a double
  // click has to get past both.
  clicked_ago(100ms);
  log::Capture logged;
  // The double click comes last because the window stays visible after it. It uses the right
  // button, so the handler cannot depend on the left one.
  const std::pair<platform::TrayEvent, bool> rows[] = {
      {{platform::TrayEventKind::click, platform::MouseButton::left}, false},
      {{platform::TrayEventKind::enter, platform::MouseButton::left}, false},
      {{platform::TrayEventKind::double_click, platform::MouseButton::right}, true},
  };
  for (const auto& [event, shown] : rows) {
    on_clock([&] { on_tray_icon_event(shell_, event); });
    EXPECT_EQ(main().visible, shown);
  }
  EXPECT_EQ(logged.count("Tray: double-click detected, showing window"), 1u);
  EXPECT_EQ(window_calls(), (std::vector<std::string>{"unminimize", "show", "set_focus"}));
}

TEST_F(TrayTest, SettingsNavigatesEvenWhenTheWindowStaysHidden) {
  quillo::test::dictation_fixture(*state_).dictation_state.set(dictation::DictationState::recording("s1"));
  menu("settings");
  // The guard stops only the showing; the navigate event goes out all the same.
  EXPECT_FALSE(main().visible);
  EXPECT_EQ(navigations(), 1u);
  quillo::test::dictation_fixture(*state_).dictation_state.set(dictation::DictationState::idle());
  menu("settings");
  EXPECT_TRUE(main().visible);
  EXPECT_EQ(navigations(), 2u);
  // Without a main window nothing is sent.
  (void)shell_->window("main")->close();
  menu("settings");
  EXPECT_EQ(navigations(), 2u);
}

TEST_F(TrayTest, DictateTogglesQuitEndsTheLoopAndOtherIdsDoNothing) {
  menu("dictate");
  menu("dictate");
  EXPECT_EQ(toggles_, 2);
  menu("unknown");
  menu("");
  EXPECT_FALSE(shell_->exit_requested());
  EXPECT_EQ(toggles_, 2);
  menu("quit");
  EXPECT_TRUE(shell_->exit_requested());
  // The menu never changes: "Start Dictation" keeps its label while a dictation runs.
  shell_->clear_records();
  // From here the click takes the real route, through the tray's menu and the handler from
  // tray_menu_handler, instead of the direct call in menu().
  ASSERT_TRUE(build_tray(
      shell_, {nullptr, nullptr, tray_menu_handler([this](const platform::AppHandle&) { ++toggles_; })}));
  shell_->click_menu_item("dictate");
  EXPECT_EQ(toggles_, 3);
  EXPECT_EQ(shell_->tray()->menu[1].label, "Start Dictation");
}

TEST_F(TrayTest, ACloseRequestHidesTheWindowAndTheProgramGoesOn) {
  (void)shell_->window("main")->show();
  log::Capture logged;
  shell_->request_close("main");
  // Checked first, because main() below dereferences the window.
  ASSERT_NE(shell_->window("main"), nullptr);
  EXPECT_FALSE(main().visible);
  EXPECT_FALSE(shell_->exit_requested());
  EXPECT_EQ(logged.count("Window close requested, hiding instead of exiting"), 1u);
  menu("show");  // shown again without being made anew
  EXPECT_TRUE(main().visible);
}

// Where the desktop shows no tray icon, "Open Quillo" is missing: a start without arguments (the
// launcher's) brings the main window forward by the same rule. Other starts, and every start while
// the tray icon is shown, only log.
TEST_F(TrayTest, WithoutATrayIconASecondStartWithoutArgumentsShowsTheMainWindow) {
  struct Row {
    bool tray;
    // Includes the program's path, so a start without arguments has one entry and is logged as "1
    // args received".
    std::vector<std::string> args;
    bool shown;
  };
  const Row rows[] = {
      {false, {"/usr/bin/quillovoice"}, true},
      {false, {"/usr/bin/quillovoice", "--flag"}, false},
      {true, {"/usr/bin/quillovoice"}, false},
  };
  app::SetupServices services;
  // The second-start handler reaches the window through this callback; here it is the tray's own
  // function, so its guards and log lines apply.
  services.show_main_window = show_main_window;
  for (const Row& row : rows) {
    // Each row needs a hidden window and no tray, and the row before may have changed both.
    make_shell();
    if (row.tray) {
      ASSERT_TRUE(build_tray(shell_, {nullptr, nullptr, nullptr}));
    }
    log::Capture logged;
    on_clock([&] { app::on_second_instance(shell_, row.args, "/", services); });
    const std::string what = fmt::format("tray {}, {} args", row.tray, row.args.size());
    EXPECT_EQ(main().visible, row.shown) << what;
    EXPECT_EQ(logged.count(fmt::format("Single instance: {} args received", row.args.size())), 1u) << what;
    EXPECT_EQ(logged.count("show_main_window: showing and focusing main window"), row.shown ? 1u : 0u)
        << what;
  }
}

}  // namespace
}  // namespace quillo::tray

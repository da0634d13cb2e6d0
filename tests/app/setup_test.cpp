/*
 * Runs the setup step on the headless shell and checks what it did through the shell's call
 * record, the emitted events, the log, the fake registry and the data folder. Each test fills in
 * launch options or failures, calls the fixture's `launch`, and compares the outcome with the
 * order and the extent that setup must keep. Launches within one test share the registry, the data
 * folder and the hook engine, so a second launch sees what the first one left behind. Effects that
 * come from other threads are awaited with `eventually`; the call record can be read as soon as
 * `launch` returns.
 */
#include "app/setup.hpp"

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "app/autostart.hpp"
#include "app/setup_fixture.hpp"
#include "dictation/output_worker.hpp"
#include "log/log.hpp"
#include "platform/paths.hpp"
#include "platform/shell.hpp"
#include "support/eventually.hpp"

namespace quillo::app {
namespace {

using namespace std::chrono_literals;
using platform::fake::EmittedEvent;

// Events carry their payload as JSON text and are compared as strings, so key order and spacing
// count here.
constexpr std::string_view permission_payload =
    R"({"mic":"granted","accessibility":"not_needed","platform":"windows"})";

using test::eventually;

// The messages of `logged`, in order, that are among `wanted`.
std::vector<std::string> messages_among(const log::Capture& logged, const std::vector<std::string>& wanted) {
  // Walks the log, not `wanted`, so the result keeps the log's order and its repeats. Comparing it
  // with `wanted` itself therefore proves that each message came exactly once and in that order.
  std::vector<std::string> out;
  for (const log::Record& r : logged.records()) {
    if (std::find(wanted.begin(), wanted.end(), r.message) != wanted.end()) out.push_back(r.message);
  }
  return out;
}

// Leaves a file for setup's clean-up step to find, so it has to be called before `launch`. The
// stream is a temporary and is closed at the end of its statement; the returned path lets the test
// check whether the file survived.
std::filesystem::path leftover_recording() {
  const auto path = platform::temp_dir().value() / "quillo-audio-old.wav";
  std::ofstream(path) << "RIFF";
  return path;
}

using SetupStepTest = test::SetupTest;

// A launch in which no step fails, with autostart not yet initialized, so that the first-launch
// path runs as well.
TEST_F(SetupStepTest, FirstLaunchRunsTheFifteenStepsInOrder) {
  const auto recording = leftover_recording();
  log::Capture logged;
  LaunchOptions options;
  options.autostart_initialized = false;
  // The https link must start no task: the record below holds tasks for a and b only, and only
  // after "deep_link listen".
  options.startup_urls = {"https://x", "quillovoice://a", "quillovoice://b"};
  // Replaces the Fn bindings with a single one, which gives the 1 in the "Hotkeys registered"
  // line.
  options.fn_bindings = {{"dictation", "fn+space"}};
  const Launch run = launch(options);
  ASSERT_TRUE(run.result.has_value()) << run.result.error();

  // The whole record is compared, so an added, missing or moved call fails the test. Steps that
  // make no shell call, such as autostart, the keyboard hook and the audio clean-up, do not show
  // here and are checked through the log lines below.
  EXPECT_EQ(run.setup_calls(), (std::vector<std::string>{
                                   "window main set_size 1300x860",
                                   "window main set_min_size 1300x860",
                                   "window main set_zoom 1.125",
                                   "window main remove_menu",
                                   "task dictation_output",
                                   "deep_link register quillovoice",
                                   "deep_link listen",
                                   "deep_link_task quillovoice://a",
                                   "deep_link_task quillovoice://b",
                                   "on_global_shortcut",
                                   "global_shortcut init",
                                   "reregister_win_hotkey_bindings",
                                   "observe_terminal_submit",
                                   "register_hotkey_handlers",
                                   "tray build quillo-tray",
                                   "window main set_decorations false",
                                   "task update_check",
                               }));
  // The log lines of the steps, in order.
  const std::vector<std::string> milestones = {
      "Quillo v1.0.31 starting",
      "First launch detected — enabling autostart",
      "Windows low-level keyboard hook hotkeys registered",
      "Hotkeys registered (1 Fn bindings, rest global)",
      "System tray built successfully",
      "Cleaned up orphaned audio file: quillo-audio-old.wav",
  };
  EXPECT_EQ(messages_among(logged, milestones), milestones);
  EXPECT_FALSE(std::filesystem::exists(recording));
  // A thread adds 1 when it gets an app handle and 100 when it does not, so 2 means that both ran
  // with a handle; one without would give 101.
  EXPECT_TRUE(eventually([&] { return *pulse_threads_ == 2; })) << *pulse_threads_;

  // The permission record at once; the poll's first answer after it.
  ASSERT_TRUE(eventually([&] { return run.shell->events().size() >= 2; }));
  // The "true" comes from the web double's 200 answer. The wait above is needed because the poll
  // reports from outside the setup call.
  EXPECT_EQ(run.shell->events(),
            (std::vector<EmittedEvent>{{"", "permission-status", std::string(permission_payload)},
                                       {"", "connection-status", "true"}}));
  EXPECT_TRUE(run.state->hotkeys.ok());

  // First launch: the entry is written, then the settings with autostart_initialized.
  EXPECT_EQ(run_value(), autostart_command().value());
  EXPECT_EQ(startup_approved(), startup_approved_enabled());
  // The launch was given autostart_initialized as false, so the true in this text was put there by
  // setup.
  EXPECT_EQ(
      read_data_file("settings.json"),
      R"({"auto_update_on_launch":true,"autostart_initialized":true,"context_awareness":true,"language":"en"})");

  // Links that arrive later: one task per link of the program's scheme, in order; an empty
  // hand-over and other schemes start none.
  run.shell->deliver_urls({"quillovoice://c", "mailto:x@example.org", "quillovoice://d"});
  run.shell->deliver_urls({});
  // The scheme is matched with its case and only at the start of the link, so neither of these two
  // starts a task.
  run.shell->deliver_urls({"QUILLOVOICE://e", "https://quillovoice://f"});
  const auto calls = run.setup_calls();
  const auto is_task = [](const std::string& c) { return c.starts_with("deep_link_task"); };
  // Four in all: a and b from start-up, c and d from the first hand-over. The mailto link and the
  // last two links add none.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), is_task), 4);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (std::vector<std::string>{"deep_link_task quillovoice://c", "deep_link_task quillovoice://d"}));
}

// A failed shortcut service must not end setup. The steps that depend on it are left out, and the
// tray, the window decorations and the update check still follow.
TEST_F(SetupStepTest, FailingGlobalShortcutsSendHotkeyErrorAndTheRestStillStarts) {
  log::Capture logged;
  LaunchOptions options;
  options.shell.failures = {{"global_shortcut", "shortcut service unavailable"}};
  const Launch run = launch(options);
  ASSERT_TRUE(run.result.has_value()) << run.result.error();

  // The attempt itself is recorded as "global_shortcut init". After it the record goes straight to
  // the tray, without the re-registration, the terminal observer and the hotkey handlers.
  EXPECT_EQ(run.setup_calls(), (std::vector<std::string>{
                                   "window main set_size 1300x860",
                                   "window main set_min_size 1300x860",
                                   "window main set_zoom 1.125",
                                   "window main remove_menu",
                                   "task dictation_output",
                                   "deep_link register quillovoice",
                                   "deep_link listen",
                                   "on_global_shortcut",
                                   "global_shortcut init",
                                   "tray build quillo-tray",
                                   "window main set_decorations false",
                                   "task update_check",
                               }));
  // The fixed text, then no permission record, then the poll's first answer.
  ASSERT_TRUE(eventually([&] { return run.shell->events().size() >= 2; }));
  // The payload is a JSON string, hence the inner quotes. The cause, "shortcut service
  // unavailable", goes to the log and not into the event.
  EXPECT_EQ(run.shell->events(),
            (std::vector<EmittedEvent>{
                {"", "hotkey-error",
                 "\"Global hotkeys failed to register. Restart the app or check if another app "
                 "is using the same shortcuts.\""},
                {"", "connection-status", "true"}}));
  EXPECT_FALSE(run.state->hotkeys.ok());
  EXPECT_TRUE(logged.contains(log::Level::error,
                              "Global shortcut plugin failed to init: shortcut service unavailable"));
  // Searches for a part of the line, so it fails whatever number of Fn bindings the line would
  // name.
  EXPECT_EQ(logged.count_containing("Hotkeys registered"), 0u);
  EXPECT_EQ(logged.count("System tray built successfully"), 1u);
}

// Combines three independent troubles in one launch: no main window, a refused scheme registration
// and no answer about the start-up links. None of them may turn the result into an error.
TEST_F(SetupStepTest, WithoutAMainWindowOrASchemeSetupStillSucceeds) {
  log::Capture logged;
  LaunchOptions options;
  options.shell.create_declared_windows = false;
  options.shell.failures = {{"deep_link.register", "Access is denied."},
                            {"deep_link.startup_urls", "no answer"}};
  const Launch run = launch(options);
  ASSERT_TRUE(run.result.has_value()) << run.result.error();

  for (const std::string& call : run.setup_calls()) EXPECT_FALSE(call.starts_with("window ")) << call;
  const auto calls = run.setup_calls();
  // Listening for links does not depend on the registration having worked.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "deep_link listen"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "tray build quillo-tray"), calls.end());
  EXPECT_TRUE(logged.contains(log::Level::warn, "Failed to register deep link scheme: Access is denied."));
  // A failed registration writes none of the scheme's values.
  EXPECT_FALSE(registry_->open_key("Software\\Classes\\quillovoice"));
}

// The tray is the step whose failure does end setup: its error text becomes the result unchanged,
// and nothing after it runs.
TEST_F(SetupStepTest, ATrayThatCannotBeBuiltEndsSetupBeforeStepEleven) {
  const auto recording = leftover_recording();
  log::Capture logged;
  LaunchOptions options;
  options.shell.failures = {{"tray", "no notification area"}};
  const Launch run = launch(options);
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(run.result.error(), "no notification area");

  EXPECT_EQ(run.setup_calls().back(), "tray build quillo-tray");  // no decorations call, no update check
  // The clean-up comes after the tray, so the old recording is still there.
  EXPECT_TRUE(std::filesystem::exists(recording));
  EXPECT_EQ(logged.count("System tray built successfully"), 0u);
  // The absence of a request cannot be awaited, so a fixed pause gives a wrongly started poll time
  // to reach the double.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(web_.requests().empty());  // no poll
}

TEST_F(SetupStepTest, AFailedFirstEnableIsTriedAgainAtTheNextLaunch) {
  log::Capture logged;
  registry_->fail("set_value", std::string(run_key), "Access is denied.");
  LaunchOptions first_launch;
  first_launch.autostart_initialized = false;
  // The refused registry write is logged only; setup as a whole succeeds.
  ASSERT_TRUE(launch(first_launch).result.has_value());
  // The write's own text inside the step's line, as both are worded.
  EXPECT_TRUE(logged.contains(log::Level::error,
                              "Failed to enable autostart: Failed to enable autostart: Access is denied."));
  // The flag is saved only after the entry was written. Saving it here would stop the next launch
  // from trying again.
  EXPECT_FALSE(data_file_exists("settings.json"));

  // The next start reads autostart_initialized false again and takes the first-launch path.
  EXPECT_FALSE(load_settings().autostart_initialized);
  // Lifts the injected failure, so the second launch can write the entry. Clearing the capture
  // then makes the count of 1 below belong to that launch alone.
  registry_->fail("set_value", std::string(run_key), "");
  logged.clear();
  ASSERT_TRUE(launch(first_launch).result.has_value());
  EXPECT_EQ(logged.count("First launch detected — enabling autostart"), 1u);
  EXPECT_TRUE(load_settings().autostart_initialized);
  EXPECT_EQ(run_value(), autostart_command().value());
}

// Both launches use the fixture's one hook engine, as two setups in the same process would.
TEST_F(SetupStepTest, TheKeyboardHookThreadStartsOncePerProcess) {
  log::Capture logged;
  ASSERT_TRUE(launch().result.has_value());
  ASSERT_TRUE(launch().result.has_value());
  // The hook may be installed after setup has returned, so this waits before the count is read.
  EXPECT_TRUE(eventually([&] { return hook_engine_->hook_installed(); }));
  EXPECT_EQ(hook_->install_count(), 1);
  // With the default hotkeys no binding begins with "fn".
  EXPECT_EQ(logged.count("Hotkeys registered (0 Fn bindings, rest global)"), 2u);
}

// Puts the real output task in place of the fake. `adjust` runs before setup, so setup starts this
// task with the receiving end of the state's queue.
TEST_F(SetupStepTest, TheOutputWorkerAnswersEveryRequest) {
  log::Capture logged;
  const Launch run = launch({}, [](SetupServices& services, platform::fake::FakeShell&) {
    services.dictation_output_task = dictation::dictation_output_task;
  });
  ASSERT_TRUE(run.result.has_value());
  for (const char* text : {"", "secret words"}) {
    // Each request carries the sending half of its own one-shot channel, and the test keeps the
    // other half to wait on.
    auto [ack, acked] = runtime::oneshot<dictation::InjectionAck>();
    dictation::InjectionRequest request;
    request.ack.emplace(std::move(ack));
    request.text = text;
    request.session_id = "s1";
    ASSERT_TRUE(run.state->output_queue().try_send(std::move(request)));
    const auto answer = run.shell->runtime().block_on(runtime::timeout(5s, acked.wait()));
    // Two layers are checked: the outer one is empty when the 5 seconds run out, the inner one
    // when no acknowledgement came through the channel.
    ASSERT_TRUE(answer.has_value() && answer->has_value()) << text;
    EXPECT_FALSE((*answer)->success);
  }
  // Dictated text must stay out of the log, even when its insertion does not succeed.
  EXPECT_EQ(logged.count_containing("secret words"), 0u);
  // Without this the fixture's TearDown would not see the shell's use count drop to 1.
  run.state->output_queue().close();  // ends the task, which holds the shell
}

}  // namespace
}  // namespace quillo::app

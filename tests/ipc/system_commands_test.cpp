/*
 * Sends commands through a fake shell and checks three things: the answer, the calls the shell
 * recorded and the events it emitted. A test passes a command name with a JSON payload and
 * compares the result with a successful value or an exact error text. Where the payload cannot
 * carry the choice under test, such as the build kind or the placement function, the command's
 * function is called directly. Records add up within one test, so a later step clears them before
 * it compares. Failures are armed on the shell before the call they should hit.
 */
#include "ipc/system_commands.hpp"

#include <gtest/gtest.h>

#include "app/startup.hpp"
#include "ipc/command_table.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc_fixture.hpp"
#include "log/log.hpp"
#include "net/api.hpp"
#include "platform/fake/fake_foreground.hpp"
#include "platform/fake/fake_shell.hpp"
#include "quillo/build_config.hpp"
#include "vezov/pulse.hpp"

namespace quillo::ipc {
namespace {

using json::OrderedJson;

// Takes the value without a check, so a malformed payload throws here and never reaches a command.
// Payloads in these tests must therefore be valid JSON.
OrderedJson parse(std::string_view text) { return json::parse_strict_ordered(text).value(); }
// Wraps the text as a failed Result, so that one comparison covers both the failure and its exact
// wording.
Result error(std::string text) { return std::unexpected(std::move(text)); }
// A success that holds JSON null. It differs from an error, so comparing with it also proves that
// the command did not fail.
const Result null_result{OrderedJson(nullptr)};

// A headless shell with a "main" window, the program's command table and a shared state built as
// start-up builds it.
class SystemCommandsTest : public IpcTest {
 protected:
  // The base set-up runs first, then the shell is built. Building it creates the "main" window,
  // and the records are cleared afterwards so that a test can expect an empty call list before its
  // first command.
  void SetUp() override {
    IpcTest::SetUp();
    build_shell({platform::WindowConfig{.label = "main"}});
    if (shell_) shell_->clear_records();
  }

  // Goes in by command name, as a page would, so argument reading is tested along with the command
  // body. The label names the calling window, which matters to commands that act on their caller.
  Result invoke(std::string command, std::string_view payload = "{}", std::string label = "main") {
    return shell_->invoke(std::move(command), parse(payload), std::move(label));
  }
};

TEST_F(SystemCommandsTest, RowsRunSyncOrAsTaskAndReadTheirArguments) {
  // The flag tells whether the row runs as a task. The foreground lookup is the one row here that
  // does; a change of this flag for any listed command fails the test.
  const std::pair<const char*, bool> rows[] = {
      {"get_version", false},
      {"is_dev_build", false},
      {"open_devtools", false},
      {"get_platform_info", false},
      {"get_api_url", false},
      {"get_connection_status", false},
      {"emit_fake_update", false},
      {"open_url", false},
      {"sync_pulse_window", false},
      {"open_system_settings", false},
      {"get_active_window_name", true},
      {"fix_accessibility", false},
      {"check_permissions_cmd", false},
      {"request_mic_permission", false},

      {"load_activity_history", false},
      {"save_activity_history", false},
      {"get_recent_magic_edit_diagnostics", false},
  };
  for (const auto& [name, asynchronous] : rows) {
    const Command* command = command_table().find(name);
    ASSERT_NE(command, nullptr) << name;
    EXPECT_EQ(command->asynchronous, asynchronous) << name;
  }
  // Pairs each command with a key it cannot do without. An empty object must give the error that
  // names both, for example "open_url" with "missing required key url".
  const std::pair<const char*, const char*> missing[] = {{"emit_fake_update", "version"},
                                                         {"open_url", "url"},
                                                         {"open_system_settings", "pane"},
                                                         {"sync_pulse_window", "expanded"},
                                                         {"save_activity_history", "entries"}};
  for (const auto& [name, key] : missing) {
    EXPECT_EQ(invoke(name, "{}"),
              error(platform::invalid_argument_error(name, key, fmt::format("missing required key {}", key))))
        << name;
  }
  // A call refused for its arguments must have no effect: the arguments are read before anything
  // is opened, resized or emitted.
  EXPECT_TRUE(shell_->calls().empty());
  EXPECT_TRUE(shell_->events().empty());
}

TEST_F(SystemCommandsTest, FixedAnswers) {
  // The capture has to exist before the commands run, or the log line checked at the end would not
  // be in it.
  log::Capture capture;
  EXPECT_EQ(invoke("get_version"), Result(OrderedJson("1.0.31")));
  EXPECT_EQ(invoke("is_dev_build"), Result(OrderedJson(build::dev_build)));
  EXPECT_EQ(invoke("fix_accessibility"), Result(OrderedJson("Not needed on this platform")));
  const auto permissions = invoke("check_permissions_cmd");
  ASSERT_TRUE(permissions.has_value());
  // Comparing the dumped text also pins the order of the members, which a comparison of single
  // values would miss.
  EXPECT_EQ(json::dump_compact(*permissions),
            R"({"mic":"granted","accessibility":"not_needed","platform":"windows"})");
  EXPECT_EQ(invoke("get_platform_info"), Result(OrderedJson(net::platform_string())));
  EXPECT_EQ(invoke("get_api_url"), Result(OrderedJson(state_->api_url)));
  EXPECT_EQ(invoke("get_connection_status"), Result(OrderedJson(false)));
  // The status is read from the shared state at each call: the same command answers false before
  // this line and true after it, with nothing else changed.
  state_->api_connected.record(true);
  EXPECT_EQ(invoke("get_connection_status"), Result(OrderedJson(true)));
  EXPECT_EQ(invoke("request_mic_permission"), null_result);
  EXPECT_TRUE(capture.contains(log::Level::info, "request_mic_permission: called"));
}

TEST_F(SystemCommandsTest, ActiveWindowNameFromTheForegroundQuery) {
  auto foreground = std::make_shared<platform::fake::FakeForegroundWindow>();
  // The query object is installed outside the fixture, so the test has to take its fake out again
  // at the end. The shared pointer is kept here to change the fake's answer between calls.
  platform::set_foreground_window(foreground);
  // Varies the path alone. The title, process id and rectangle stay fixed because the answers
  // below follow from the path.
  const auto window = [](std::optional<std::u16string> path) {
    return platform::ForegroundInfo{.title = u"Doc - Editor",
                                    .process_path = std::move(path),
                                    .process_id = 42,
                                    .rect = platform::ScreenRect{0, 0, 800, 600}};
  };
  struct Row {
    const char* name;
    std::optional<platform::ForegroundInfo> info;
    Result answer;
  };
  // The answer is the file name in lower case without its folder and extension: "WINWORD.EXE"
  // becomes "winword", while "notepad++" has no extension to lose. With no window, or with a
  // window whose path cannot be read, the answer is null.
  const Row rows[] = {
      {"program in front", window(u"C:\\Program Files\\Microsoft Office\\WINWORD.EXE"),
       Result(OrderedJson("winword"))},
      {"no extension", window(u"C:\\tools\\notepad++"), Result(OrderedJson("notepad++"))},
      {"nothing in front", std::nullopt, null_result},
      {"program unreadable", window(std::nullopt), null_result},
  };
  for (const Row& row : rows) {
    foreground->set_current(row.info);
    EXPECT_EQ(invoke("get_active_window_name"), row.answer) << row.name;
  }
  // A failing query is answered with null as well, so the caller cannot tell it from an empty
  // foreground and gets no error.
  foreground->fail_current("access denied");
  EXPECT_EQ(invoke("get_active_window_name"), null_result);
  platform::set_foreground_window(nullptr);
}

TEST_F(SystemCommandsTest, PulseWindowResizedAtItsDefaultPlace) {
  EXPECT_EQ(invoke("sync_pulse_window", R"({"expanded":true})"), null_result);
  EXPECT_FALSE(shell_->window("quillo-bar"));  // never created: nothing happens
  EXPECT_TRUE(shell_->calls().empty());

  ASSERT_TRUE(shell_->create_window(platform::WindowConfig{.label = "quillo-bar", .size = {120, 80}}));
  const auto window = std::dynamic_pointer_cast<platform::fake::FakeWindow>(shell_->window("quillo-bar"));
  ASSERT_TRUE(window);
  for (const bool expanded : {true, false}) {
    // Expanded means 248 by 30 and collapsed means 120 by 80. The expanded form is wider but
    // lower, so the place has to be worked out anew for each size.
    const platform::LogicalSize size =
        expanded ? platform::LogicalSize{248, 30} : platform::LogicalSize{120, 80};
    // The expected place comes from the same function the program uses, given the same size. The
    // records are cleared after it, so the list compared below holds the command's calls alone.
    const auto place = vezov::pulse_position(shell_, size.width, size.height).value();
    shell_->clear_records();
    EXPECT_EQ(invoke("sync_pulse_window", json::dump_compact(OrderedJson{{"expanded", expanded}})),
              null_result);
    // The order is part of the contract: the window is hidden first, resized and moved while out
    // of sight, and shown last. Showing it earlier would make the intermediate size or place
    // visible.
    EXPECT_EQ(shell_->calls(), (std::vector<std::string>{
                                   "window quillo-bar hide",
                                   fmt::format("window quillo-bar set_size {}x{}", size.width, size.height),
                                   fmt::format("window quillo-bar set_position {},{}", place.x, place.y),
                                   "window quillo-bar show"}))
        << expanded;
    EXPECT_EQ(window->state().size, size);
    EXPECT_EQ(window->state().position, place);
    EXPECT_TRUE(window->state().visible);
  }
  EXPECT_TRUE(shell_->events().empty());

  // A placement that fails: its text, and the window untouched.
  shell_->clear_records();
  // Stands in for the placement function, so that the lack of a monitor can be tested on any
  // machine.
  const PulsePlacement no_monitor = [](const platform::AppHandle&, double, double) {
    return std::expected<platform::LogicalPosition, std::string>(std::unexpected("No primary monitor"));
  };
  EXPECT_EQ(sync_pulse_window(shell_, true, no_monitor),
            (std::expected<void, std::string>(std::unexpected("No primary monitor"))));
  // No call at all, not even a hide, shows that the place is computed before the window is
  // touched. The size is still 120 by 80 from the collapsed pass that ended the loop.
  EXPECT_TRUE(shell_->calls().empty());
  EXPECT_EQ(window->state().size, (platform::LogicalSize{120, 80}));

  // A failed size or position leaves the window hidden.
  const std::pair<const char*, const char*> failures[] = {
      {"window.set_size", "Failed to size Vezov window: gone"},
      {"window.set_position", "Failed to position Vezov window: gone"}};
  for (const auto& [operation, answer] : failures) {
    shell_->fail(operation, "gone");
    EXPECT_EQ(invoke("sync_pulse_window", R"({"expanded":true})"), error(answer));
    EXPECT_FALSE(window->state().visible) << operation;
    // Lifts the failure, then collapses the window with success. That makes it visible again, so
    // the hidden check in the next round tests that round's failure and not a leftover state.
    shell_->fail(operation, "");
    ASSERT_EQ(invoke("sync_pulse_window", R"({"expanded":false})"), null_result);
  }
}

TEST_F(SystemCommandsTest, DevtoolsResolveTheCallingWindow) {
  EXPECT_EQ(invoke("open_devtools"), null_result);
  // An unknown label is an error in either kind of build, so the window is looked up even where no
  // inspector will be opened.
  EXPECT_EQ(invoke("open_devtools", "{}", "gone"), error(platform::window_not_found_error("gone")));
  if (build::dev_build) {
    EXPECT_EQ(shell_->calls(), std::vector<std::string>{"window main open_inspector"});
  } else {
    EXPECT_TRUE(shell_->calls().empty());
  }
}

// A developer build opens the calling window's inspector and passes its failure on; any other
// build opens nothing. Both are shown whichever this build is.
TEST_F(SystemCommandsTest, DevtoolsOpenTheInspectorInADeveloperBuildOnly) {
  using Done = std::expected<void, std::string>;
  // The function is called directly because its last argument stands for the build kind, which a
  // command sent through the shell cannot choose.
  const platform::AppHandle app = shell_->handle();
  EXPECT_EQ(open_devtools(app, "main", false), Done());
  EXPECT_TRUE(shell_->calls().empty());
  EXPECT_EQ(open_devtools(app, "main", true), Done());
  EXPECT_EQ(shell_->calls(), std::vector<std::string>{"window main open_inspector"});
  shell_->fail("window.open_inspector", "no inspector here");
  EXPECT_EQ(open_devtools(app, "main", true), Done(std::unexpected("no inspector here")));
  EXPECT_EQ(open_devtools(app, "gone", true),
            Done(std::unexpected(platform::window_not_found_error("gone"))));
}

TEST_F(SystemCommandsTest, FakeUpdateIsSentAndLogged) {
  log::Capture capture;
  EXPECT_EQ(invoke("emit_fake_update", R"({"version":"9.9.9"})"), null_result);
  // The version travels as a JSON string, so the recorded payload keeps its quotes.
  EXPECT_EQ(shell_->events(),
            (std::vector<platform::fake::EmittedEvent>{{"", "update-available", R"("9.9.9")"}}));
  EXPECT_EQ(capture.count("Emitted fake update-available for v9.9.9"), 1u);
  shell_->fail("emit", "no pages");
  EXPECT_EQ(invoke("emit_fake_update", R"({"version":"1.0"})"), null_result);  // a failed emit is ignored
}

TEST_F(SystemCommandsTest, OpenUrlOnlyForTheSiteHostOverHttps) {
  const std::string host = site_host();
  // The rows below are built from the host. These checks make sure that it is not empty and that
  // the configured site address starts with it over https.
  ASSERT_FALSE(host.empty());
  ASSERT_EQ(std::string(build::site_url).find("https://" + host), 0u);
  const std::string refusal = "URL not allowed \u2014 only https://" + host + " URLs can be opened.";
  std::string upper = host;
  // The cast to unsigned char is needed because toupper has undefined behaviour for negative
  // values other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The host is compared without regard to case, and a path and query are allowed.
  for (const std::string& url : {"https://" + host + "/", "https://" + upper + "/pricing?a=1"}) {
    shell_->clear_records();
    EXPECT_EQ(invoke("open_url", json::dump_compact(OrderedJson{{"url", url}})), null_result) << url;
    EXPECT_EQ(shell_->calls(), std::vector<std::string>{"open_url " + url});  // handed over unchanged
  }
  shell_->clear_records();
  const std::pair<std::string, std::string> refused[] = {
      {"http://" + host + "/", refusal},
      {"https://www." + host + "/", refusal},
      {"https://" + host + ".evil.test/", refusal},
      {"https://" + host + "@evil.test/", refusal},
      {"wss://" + host + "/", refusal},
      {"word", "Invalid URL."},
      {"", "Invalid URL."},
      {"https://", "Invalid URL."},
  };
  for (const auto& [url, answer] : refused)
    EXPECT_EQ(invoke("open_url", json::dump_compact(OrderedJson{{"url", url}})), error(answer)) << url;
  EXPECT_TRUE(shell_->calls().empty());

  // The shell's own error text is kept and put behind a prefix, so the caller sees which step
  // failed and why.
  shell_->fail("open_url", "no browser");
  EXPECT_EQ(invoke("open_url", json::dump_compact(OrderedJson{{"url", "https://" + host + "/"}})),
            error("Failed to open URL: no browser"));
}

TEST_F(SystemCommandsTest, SystemSettingsPanes) {
  EXPECT_EQ(invoke("open_system_settings", R"({"pane":"Privacy_Microphone"})"), null_result);
  EXPECT_EQ(shell_->calls(),
            std::vector<std::string>{
                "open_url x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone"});
  // Pane names are matched with their case: the same name in lower case is refused, although the
  // capitalised form was opened above.
  EXPECT_EQ(invoke("open_system_settings", R"({"pane":"privacy_microphone"})"),
            error("Unknown settings pane"));
  shell_->fail("open_url", "no handler");
  EXPECT_EQ(invoke("open_system_settings", R"({"pane":"Privacy_Accessibility"})"),
            error("Failed to open settings: no handler"));
}

TEST_F(SystemCommandsTest, HistoryRowsPassNullEntriesToTheBody) {
  // The key is present, so the check for missing keys lets null through and the body answers with
  // its own text. Leaving the key out gives the "missing required key" error instead.
  EXPECT_EQ(invoke("save_activity_history", R"({"entries":null})"),
            error("History payload must be an array"));
  // The members stand as "b" before "a" so that the load below can show that saving keeps their
  // order and does not sort them.
  EXPECT_EQ(invoke("save_activity_history", R"({"email":null,"entries":[{"b":1,"a":2}]})"), null_result);
  const auto loaded = invoke("load_activity_history", R"({"email":""})");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(json::dump_compact(*loaded), R"([{"b":1,"a":2}])");
  EXPECT_EQ(invoke("get_recent_magic_edit_diagnostics"), error("Vaver Avor log not found"));
}

}  // namespace
}  // namespace quillo::ipc

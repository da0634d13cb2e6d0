/*
 * Checks what start-up prepares before setup: the configuration read from the environment and the
 * data folder, the shared state built from it, the shell with its services and handlers, and the
 * generated context with its content security policy. The two configuration tests are tables; each
 * row sets up its own inputs, loads afresh and compares both the result and the log. The
 * environment variable belongs to the whole process, so the fixture clears it before a test and
 * puts the former value back afterwards. The context and policy tests use no fixture, since they
 * only look at returned values.
 */
#include "app/startup.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "app/app_fixture.hpp"
#include "log/log.hpp"
#include "platform/fake/fake_shell.hpp"
#include "quillo/build_config.hpp"

namespace quillo::app {
namespace {

// Counted in each row of the hotkey table, so a warning where none is due fails a row just as a
// missing one does.
constexpr std::string_view hotkeys_warning =
    "Invalid, duplicate, or conflicting hotkeys in hotkeys.json, resetting to defaults";

// `value()` throws when the text does not parse, so a mistyped expectation ends the test instead
// of being compared.
platform::Shortcut shortcut(std::string_view text) { return platform::parse_shortcut(text).value(); }

// Gives each test an unset QUILLOVOICE_API_URL, whatever the environment of the test run holds.
class StartupTest : public test::AppStateTest {
 protected:
  void SetUp() override {
    test::AppStateTest::SetUp();
    // Copied into a string at once, because the pointer from getenv may not outlive the unsetenv
    // that follows.
    if (const char* old = std::getenv("QUILLOVOICE_API_URL")) saved_api_url_ = old;
    ::unsetenv("QUILLOVOICE_API_URL");
  }
  void TearDown() override {
    // Unset and empty are different inputs to start-up, so a variable that was unset is removed
    // again and not set to an empty text.
    if (saved_api_url_) {
      ::setenv("QUILLOVOICE_API_URL", saved_api_url_->c_str(), 1);
    } else {
      ::unsetenv("QUILLOVOICE_API_URL");
    }
    test::AppStateTest::TearDown();
  }
  // None when the variable was unset before the test.
  std::optional<std::string> saved_api_url_;
};

// Each row gives the variable and the two files as they would be found at start-up; std::nullopt
// leaves that input out altogether.
TEST_F(StartupTest, LoadHotkeyConfigTable) {
  const hotkeys::HotkeyBindings defaults = hotkeys::split_hotkey_config(hotkeys::default_hotkeys());
  struct Case {
    const char* name;
    std::optional<std::string> api_url_variable;  // none: unset
    std::optional<std::string> settings_file;
    std::optional<std::string> hotkeys_file;
    std::string expected_api_url;
    // Null for rows that only look at the API URL.
    std::function<void(const StartupConfig&)> check;
    bool warns = false;
  };
  // The complete former default set. Its command shortcut is the one that gets replaced on
  // loading.
  const std::string old_defaults =
      R"({"dictation":"ctrl+shift","command":"ctrl+alt+enter","handsfree":"ctrl+alt+space","paste":"ctrl+alt+v"})";
  // Three rules are easy to miss in these rows. An empty variable is kept as the address, while an
  // unset one gives the built-in default. "fn+a" and "FN+A" count as the same shortcut, and one
  // such clash discards the whole file, not just the two entries. A settings file that cannot be
  // parsed is replaced by defaults without touching the hotkeys.
  const Case cases[] = {
      {"an empty variable is the API URL", "", std::nullopt, std::nullopt, "",
       [&](const StartupConfig& c) { EXPECT_EQ(c.hotkeys, defaults); }},
      {"a set variable is used unchanged", " http://x/ ", std::nullopt, std::nullopt, " http://x/ ", nullptr},
      {"unset gives the built-in default", std::nullopt, std::nullopt, std::nullopt, build::default_api_url,
       nullptr},
      {"the old default set migrates command", std::nullopt, std::nullopt, old_defaults,
       build::default_api_url,
       [&](const StartupConfig& c) {
         // The file says ctrl+alt+enter. The change is made in the loaded configuration only, as
         // the end of the loop checks that the file keeps its text.
         EXPECT_EQ(c.hotkeys.command_hotkey, shortcut("ctrl+super+alt+enter"));
         // A binding made of modifiers alone has no main key, so it is kept as text in a map of
         // its own and not as a parsed shortcut.
         EXPECT_EQ(c.hotkeys.modifier_only_bindings.at("dictation"), "ctrl+shift");
       }},
      {"fn+a and FN+A fall back to every default", std::nullopt, std::nullopt,
       R"({"dictation":"fn+a","command":"FN+A"})", build::default_api_url,
       [&](const StartupConfig& c) { EXPECT_EQ(c.hotkeys, defaults); }, true},
      {"an empty handsfree has no shortcut", std::nullopt, std::nullopt, R"({"handsfree":""})",
       build::default_api_url,
       [&](const StartupConfig& c) {
         // An empty text switches the action off: it must turn up in none of the three places a
         // binding can go to. Actions that the file does not name, such as paste, still get their
         // defaults.
         EXPECT_FALSE(c.hotkeys.handsfree_hotkey.has_value());
         EXPECT_FALSE(c.hotkeys.fn_bindings.contains("handsfree"));
         EXPECT_FALSE(c.hotkeys.modifier_only_bindings.contains("handsfree"));
         EXPECT_EQ(c.hotkeys.paste_hotkey, shortcut("ctrl+alt+v"));
       }},
      {"invalid settings and no hotkeys file give every default", std::nullopt,
       "{\"language\":", std::nullopt, build::default_api_url,
       [&](const StartupConfig& c) {
         // The damaged file is no first launch; everything else takes its default.
         EXPECT_EQ(c.settings, (Settings{true, true, "en", true}));
         EXPECT_EQ(c.hotkeys, defaults);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one data folder, so the files of the previous row go first; otherwise a row
    // without a file would read the one before it. Removing a file that is not there is no error.
    std::filesystem::remove(data_dir() / "settings.json");
    std::filesystem::remove(data_dir() / "hotkeys.json");
    if (c.settings_file) write_data_file("settings.json", *c.settings_file);
    if (c.hotkeys_file) write_data_file("hotkeys.json", *c.hotkeys_file);
    if (c.api_url_variable) {
      ::setenv("QUILLOVOICE_API_URL", c.api_url_variable->c_str(), 1);
    } else {
      ::unsetenv("QUILLOVOICE_API_URL");
    }
    // Created after the row's inputs are in place and renewed for each row, so the count covers
    // this one load.
    log::Capture capture;
    const StartupConfig config = load_startup_config();
    EXPECT_EQ(config.api_url, c.expected_api_url);
    if (c.check) c.check(config);
    EXPECT_EQ(capture.count(hotkeys_warning), c.warns ? 1u : 0u);
    if (c.hotkeys_file) {
      EXPECT_EQ(read_data_file("hotkeys.json"), *c.hotkeys_file);  // never rewritten
    }
  }
}

// The variable is used as it stands (not UTF-8: the built-in address), and a value that no
// request can go to is pointed out in one warn line.
TEST_F(StartupTest, ApiUrlVariableThatIsNoHttpUrlIsLogged) {
  // The address that start-up returns is kept apart from the warning, because a value that is
  // warned about is still used as given. Only the row that is not UTF-8 returns something else.
  struct Case {
    std::string value;
    std::string api_url;
    std::string warning;  // empty: none
  };
  const std::string not_a_url = "QUILLOVOICE_API_URL is not an absolute http or https URL";
  const Case cases[] = {
      {"http://127.0.0.1:4000/api", "http://127.0.0.1:4000/api", ""},
      {"https://quillo.example", "https://quillo.example", ""},
      {"not a url", "not a url", not_a_url + ": \"not a url\" (invalid URL); using it as it is"},
      {"", "", not_a_url + ": \"\" (relative URL without a base); using it as it is"},
      {"http://", "http://", not_a_url + ": \"http://\" (empty host); using it as it is"},
      {"http://[::1", "http://[::1", not_a_url + ": \"http://[::1\" (invalid URL); using it as it is"},
      {"ftp://x", "ftp://x", not_a_url + ": \"ftp://x\" (URL scheme is not allowed); using it as it is"},
      {"http://127.0.0.1.nip.example:4000/api", "http://127.0.0.1.nip.example:4000/api",
       not_a_url +
           ": \"http://127.0.0.1.nip.example:4000/api\" (unexpected text after the host); using it as it is"},
      {"http://[::1]@evil.example/", "http://[::1]@evil.example/",
       not_a_url + ": \"http://[::1]@evil.example/\" (user information is not allowed); using it as it is"},
      {"http://x/\r\nX-Injected: 1", "http://x/\r\nX-Injected: 1",
       not_a_url + " (its value holds control characters); using it as it is"},
      {"http://quillo.\xFF/api", build::default_api_url,
       "QUILLOVOICE_API_URL is not valid UTF-8; using the built-in API address " +
           std::string(build::default_api_url)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ::setenv("QUILLOVOICE_API_URL", c.value.c_str(), 1);
    log::Capture capture;
    EXPECT_EQ(api_base_url(), c.api_url);
    const auto records = capture.records();
    if (c.warning.empty()) {
      // An accepted address must log nothing at all, not merely no warning.
      EXPECT_TRUE(records.empty());
      continue;
    }
    // Stops the test here if the number is wrong, since records[0] below needs one to exist.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::warn);
    EXPECT_EQ(records[0].message, c.warning);
  }
}

TEST_F(StartupTest, SharedStateStartsAsDocumented) {
  // Context awareness, auto-update and the language all differ from the defaults (true, true,
  // "en"), so the checks cannot pass on a state that ignored its settings.
  auto state = make_state(Settings{false, true, "deu", false});
  EXPECT_EQ(state->api_url, "http://127.0.0.1:9");
  EXPECT_EQ(state->settings.language(), "deu");
  EXPECT_FALSE(state->settings.context_awareness());
  EXPECT_FALSE(state->settings.auto_update_on_launch());
  EXPECT_FALSE(state->account.jwt());
  // Fails if any one of the three holds a value; none of them is part of the settings given above.
  EXPECT_FALSE(state->settings.stt_provider() || state->settings.speech_model() ||
               state->settings.input_device());
  EXPECT_TRUE(state->dictation.dictation_state().is_idle());
  EXPECT_EQ(state->command.command_state(), command_mode::CommandState::idle);
  EXPECT_TRUE(state->hotkeys.ok());
  EXPECT_FALSE(state->api_connected.connected());
  EXPECT_TRUE(state->account.vocabulary().terms.empty());
  EXPECT_TRUE(state->account.snippets().snippets.empty());
  EXPECT_TRUE(state->account.writing_styles().empty());
  EXPECT_EQ(state->dictation.last_result(), "");
  EXPECT_EQ(state->captures.input_level()->load(), 0.0);
  // One permit, so a single holder at a time.
  EXPECT_EQ(state->ws_semaphore->available(), 1u);
  // The two texts differ in form: dictation reads as in the configuration, while command has the
  // spelled-out modifier names and "Enter". Code that compares these strings has to expect both.
  EXPECT_EQ(state->hotkeys.current_string("dictation"), "ctrl+shift");
  EXPECT_EQ(state->hotkeys.current_string("command"), "control+alt+super+Enter");

  // The queue's sending end reaches the receiving end that start-up hands to the setup step.
  dictation::InjectionRequest request;
  request.text = "hello";
  request.session_id = "s1";
  ASSERT_TRUE(state->output_queue().try_send(std::move(request)));
  // Does not wait, so the request must already be in the queue when try_send returns.
  auto received = receiver_->try_recv();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->text, "hello");
}

TEST_F(StartupTest, ShellGetsItsServicesInOrderAndTheStateAndHandlers) {
  auto state = make_state();
  // Nothing is sent in this test; the channel is there because the setup inputs need a receiving
  // end.
  auto [sender, receiver] = runtime::channel<dictation::InjectionRequest>(1);
  // The three flags are autostart_initialized, context awareness and auto-update on launch, in
  // that order.
  SetupInputs inputs{"en",
                     std::make_shared<runtime::Receiver<dictation::InjectionRequest>>(std::move(receiver)),
                     false, true, true};
  auto builder = make_shell_builder(
      nullptr, state, [](platform::InvokeCall&) { return false; }, inputs);
  auto shell = platform::fake::FakeShell::build(builder.take(), generate_context());
  ASSERT_TRUE(shell.has_value()) << shell.error();
  auto& s = **shell;
  const std::vector<std::string> calls = s.calls();
  // Guards the copy below, which would run past the end of a shorter record.
  ASSERT_GE(calls.size(), 9u);
  // Only the first nine entries matter: the services are registered in this order before anything
  // else is recorded.
  const std::vector<std::string> services(calls.begin(), calls.begin() + 9);
  EXPECT_EQ(services,
            (std::vector<std::string>{"service crash_reports", "service single_instance", "service updater",
                                      "service deep_link", "service opener", "service dialog",
                                      "service os_info", "service autostart", "service log"}));
  // Compares addresses: the shell must hand out the very object that was passed in, not a copy.
  EXPECT_EQ(&s.state<AppState>(), state.get());

  log::Capture logged;
  // Asked for before `run`, so that `run` returns with this code instead of waiting for events.
  s.exit(0);
  EXPECT_EQ(s.run(), 0);
  EXPECT_EQ(logged.count("Quillo v1.0.31 starting"), 1u);

  // Closing the main window hides it; the program goes on.
  s.request_close("main");
  // The window must still exist after the close request; this also guards the dereference in the
  // next line.
  ASSERT_NE(s.window("main"), nullptr);
  EXPECT_FALSE(s.window("main")->is_visible().value());
  EXPECT_TRUE(logged.contains(log::Level::info, "Window close requested, hiding instead of exiting"));

  s.second_instance({"quillovoice", "quillovoice://auth/callback"});
  // The log gives the number of arguments, program name included, and not the link itself.
  EXPECT_TRUE(logged.contains(log::Level::info, "Single instance: 2 args received"));
  log::close_log_file();
}

TEST(GeneratedContext, DeclaresTheMainWindowAndTheSchemeAndBuildsThePolicy) {
  const platform::ShellContext context = generate_context();
  EXPECT_EQ(context.product_name, "Quillo Voice");
  EXPECT_EQ(context.version, "1.0.31");
  ASSERT_EQ(context.windows.size(), 1u);
  const platform::WindowConfig& main = context.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.page, "index.html");
  EXPECT_EQ(main.size, (platform::LogicalSize{1300, 860}));
  // With the smallest size equal to the starting size, the window can grow but not shrink.
  EXPECT_EQ(main.min_size, main.size);
  EXPECT_FALSE(main.file_drop);
  EXPECT_EQ(context.deep_link_schemes, std::vector<std::string>{"quillovoice"});
  EXPECT_EQ(context.updater_endpoints,
            std::vector<std::string>{std::string(build::site_url) + "/releases/latest.json"});

  EXPECT_EQ(
      content_security_policy(
          "https://quillo.app",
          "script-src https://stats.example; style-src https://cdn.example; font-src https://cdn.example"),
      "default-src 'self'; "
      "script-src 'self' 'unsafe-inline' https://quillo.app https://stats.example; "
      "style-src 'self' 'unsafe-inline' https://quillo.app https://cdn.example; "
      "connect-src 'self' https://quillo.app https://*.quillo.app http://localhost:4444; "
      "img-src 'self' data: https://quillo.app; "
      "font-src 'self' https://quillo.app data: https://cdn.example; "
      "frame-src https://quillo.app https://*.quillo.app; "
      "object-src 'none'; base-uri 'self'");
}

TEST(GeneratedContext, TheApiOriginIsAPolicySourceOnlyWhenItIsAPlainWebOrigin) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"http://127.0.0.1:8080/api", "http://127.0.0.1:8080"},
      {"https://API.Example.org/v1/", "https://api.example.org"},
      {"https://example.org:443/api", "https://example.org"},
      {"http://[::1]:9/", "http://[::1]:9"},
      {"http://a;sandbox/api", ""},
      {"http://a,b/api", ""},
      {"http://[::1]@evil.example/", ""},
      {"http://127.0.0.1.nip.example:8080/", ""},
      {"http://user@example.org/", ""},
      {"ftp://example.org/", ""},
      {"not a url", ""},
      {"", ""},
  };
  for (const auto& [api_url, source] : rows) EXPECT_EQ(api_connect_source(api_url), source) << api_url;
}

}  // namespace
}  // namespace quillo::app

#pragma once
// One launch of the program up to the end of its setup step, on the headless shell: the shared
// state and the shell built as start-up builds them, the registry in the test's data folder, and
// setup's services as fakes that write one line each into the shell's call record when setup
// calls them ("task dictation_output", "deep_link_task quillovoice://a", ...). The thread bodies
// only count their runs, since they run after setup has moved on. The API base URL is a web double
// whose health endpoint answers 200.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_fixture.hpp"
#include "app/setup.hpp"
#include "app/startup.hpp"
#include "platform/fake/fake_registry.hpp"
#include "platform/fake/fake_shell.hpp"
#include "platform/fake/keyboard_hook.hpp"
#include "support/eventually.hpp"
#include "support/web_double.hpp"
#include "tray/tray.hpp"

namespace quillo::test {

class SetupTest : public AppStateTest {
 protected:
  struct Launch {
    std::shared_ptr<platform::fake::FakeShell> shell;
    std::shared_ptr<app::AppState> state;
    std::expected<void, std::string> result;

    // The shell's record after its build: what setup did, in order.
    std::vector<std::string> setup_calls() const {
      std::vector<std::string> calls = shell->calls();
      std::erase_if(calls, [](const std::string& c) {
        return c.starts_with("service ") || c.starts_with("create_window ");
      });
      return calls;
    }
  };

  struct LaunchOptions {
    bool autostart_initialized = true;
    std::optional<std::string> api_url;  // none: the fixture's web double, which answers 200
    platform::fake::FakeShellOptions shell;
    std::vector<std::string> startup_urls;
    std::map<std::string, std::string> fn_bindings;
  };

  void SetUp() override {
    AppStateTest::SetUp();
    registry_ = std::make_shared<platform::fake::FakeRegistry>(data_dir() / "registry.json");
    web_.set_default(test::Answer::text(200, "ok"));
  }
  // The shells are released here, on the test's thread, once the reachability poll has finished
  // its first check (it then sleeps) and the threads and tasks that setup started have let go of
  // them: no shell or run time goes down with a request in flight or while the process exits.
  void TearDown() override {
    for (auto& [shell, polled] : shells_) {
      const auto first_check_done = [&shell] {
        for (const auto& e : shell->events()) {
          if (e.event == "connection-status") return true;
        }
        return false;
      };
      (void)eventually([&] { return (!polled || first_check_done()) && shell.use_count() == 1; });
      EXPECT_EQ(shell.use_count(), 1);
    }
    shells_.clear();
    AppStateTest::TearDown();
  }

  static runtime::Task<void> nothing() { co_return; }

  // Fakes for every service, recording into `shell`.
  app::SetupServices fakes(platform::fake::FakeShell& shell) {
    using Handle = platform::AppHandle;
    app::SetupServices services;
    services.registry = registry_;
    services.dictation_output_task = [&shell](Handle, runtime::Receiver<dictation::InjectionRequest>) {
      shell.record("task dictation_output");
      return nothing();
    };
    // Each counts 1 with an app handle; the counters outlive the test, as the threads may.
    services.pulse_position_thread = [count = pulse_threads_](Handle app) { *count += app ? 1 : 100; };
    services.pulse_theme_thread = [count = pulse_threads_](Handle app) { *count += app ? 1 : 100; };
    services.update_check_task = [&shell](Handle) {
      shell.record("task update_check");
      return nothing();
    };
    services.build_tray = [](const Handle& app) {
      const auto picture = [](const std::array<float, 9>&) {
        return std::vector<std::uint8_t>(tray::tray_icon_size * tray::tray_icon_size * 4, 7);
      };
      return tray::build_tray(app, {picture, nullptr, nullptr});
    };
    services.handle_deep_link = [&shell](Handle, std::string url) {
      shell.record("deep_link_task " + url);
      return nothing();
    };
    services.on_global_shortcut = [&shell] {
      shell.record("on_global_shortcut");
      return platform::ShortcutHandler();
    };
    services.reregister_win_hotkey_bindings = [&shell](const Handle&) {
      shell.record("reregister_win_hotkey_bindings");
    };
    services.start_keyboard_hook = [engine = hook_engine_] { engine->start_keyboard_hook(); };
    services.observe_terminal_submit = [&shell](const Handle&) {
      shell.record("observe_terminal_submit");
      return hotkeys::KeyObserver([](std::uint16_t, bool, bool, bool, bool) {});
    };
    services.set_key_observer = [engine = hook_engine_](hotkeys::KeyObserver observer) {
      engine->set_key_observer(std::move(observer));
    };
    services.register_hotkey_handlers = [&shell](const Handle&, app::AppState&) {
      shell.record("register_hotkey_handlers");
    };
    return services;
  }

  // Builds the state and the shell of one launch. `adjust` may change the fakes before setup.
  Launch launch() { return launch(LaunchOptions{}); }
  Launch launch(
      const LaunchOptions& options,
      const std::function<void(app::SetupServices&, platform::fake::FakeShell&)>& adjust = nullptr) {
    app::Settings settings;
    settings.autostart_initialized = options.autostart_initialized;
    hotkeys::HotkeyBindings bindings = hotkeys::split_hotkey_config(hotkeys::default_hotkeys());
    if (!options.fn_bindings.empty()) bindings.fn_bindings = options.fn_bindings;
    const app::StartupConfig config{options.api_url.value_or(web_.base_url()), settings, std::move(bindings)};
    auto [sender, receiver] = runtime::channel<dictation::InjectionRequest>(app::insertion_queue_capacity);
    Launch out{nullptr, app::build_app_state(config, std::move(sender)), {}};
    const app::SetupInputs inputs{
        settings.language,
        std::make_shared<runtime::Receiver<dictation::InjectionRequest>>(std::move(receiver)),
        settings.autostart_initialized, settings.context_awareness, settings.auto_update_on_launch};
    auto builder = app::make_shell_builder(
        nullptr, out.state, [](platform::InvokeCall&) { return false; }, inputs);
    auto shell = platform::fake::FakeShell::build(builder.take(), app::generate_context(), options.shell);
    EXPECT_TRUE(shell.has_value());
    out.shell = *shell;
    out.shell->set_startup_urls(options.startup_urls);
    app::SetupServices services = fakes(*out.shell);
    if (adjust) adjust(services, *out.shell);
    out.result = app::setup_app(out.shell, inputs, services);
    // A poll that reaches the double reports its first check; one sent elsewhere is not waited for.
    shells_.emplace_back(out.shell, out.result.has_value() && !options.api_url);
    return out;
  }

  // The Run value's text, without its terminating zero; none when it is missing.
  std::optional<std::string> run_value() {
    auto value = registry_->get_value(app::run_key, "Quillo Voice");
    if (!value) return std::nullopt;
    std::string text = value->utf16_text();
    if (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
  }
  std::optional<std::vector<std::uint8_t>> startup_approved() {
    auto value = registry_->get_value(app::startup_approved_run_key, "Quillo Voice");
    if (!value) return std::nullopt;
    return value->data;
  }
  void put_run_value(const platform::RegistryValue& value) {
    ASSERT_TRUE(registry_->create_key(app::run_key));
    ASSERT_TRUE(registry_->set_value(app::run_key, "Quillo Voice", value));
  }
  void put_startup_approved(std::vector<std::uint8_t> bytes) {
    ASSERT_TRUE(registry_->create_key(app::startup_approved_run_key));
    ASSERT_TRUE(registry_->set_value(app::startup_approved_run_key, "Quillo Voice",
                                     platform::RegistryValue::binary(std::move(bytes))));
  }

  std::shared_ptr<platform::fake::FakeRegistry> registry_;
  test::WebDouble web_;
  std::vector<std::pair<std::shared_ptr<platform::fake::FakeShell>, bool>> shells_;  // shell, polled
  std::shared_ptr<std::atomic<int>> pulse_threads_ = std::make_shared<std::atomic<int>>(0);
  // The keyboard hook of this test's process: one engine on a simulated hook.
  std::shared_ptr<platform::fake::FakeKeyboardHook> hook_ =
      std::make_shared<platform::fake::FakeKeyboardHook>();
  std::shared_ptr<hotkeys::HookEngine> hook_engine_ =
      hotkeys::HookEngine::create(hook_, std::make_shared<platform::fake::VirtualDelayedCalls>());
};

}  // namespace quillo::test

#pragma once
// The account tests' launch: a test folder root, the web double as the API base URL, the shared
// state and a headless shell (the program's command table, a virtual-time run time) built as
// start-up builds them, and key stores of the test's own: a simulated secret service followed by
// the real key file in the test's key folder.
//
// Every secret a test makes up contains "sentinel"; the whole suite's log must hold none
// (checked once at the end, see sentinel_log_test.cpp).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "app/startup.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/fake/fake_key_store.hpp"
#include "platform/fake/fake_shell.hpp"
#include "platform/key_store.hpp"
#include "platform/temp_folder.hpp"
#include "support/account_session_fixture.hpp"
#include "support/eventually.hpp"
#include "support/web_double.hpp"

namespace quillo::test {

class AccountTest : public TempFolderTest {
 protected:
  // Virtual time by default; a test whose peer holds an answer back on real time passes false.
  explicit AccountTest(bool virtual_time = true)
      : runtime_(
            std::make_shared<runtime::Runtime>(runtime::Runtime::Options{.virtual_time = virtual_time})) {}

  void SetUp() override {
    TempFolderTest::SetUp();
    secret_service_ = std::make_shared<platform::fake::FakeKeyStore>();
    platform::set_key_stores_for_testing(std::make_shared<const platform::KeyStores>(
        std::vector<std::shared_ptr<platform::KeyStore>>{secret_service_, platform::make_key_file_store()}));

    auto [state, shell] = launch(web_.base_url());
    state_ = std::move(state);
    shell_ = std::move(shell);
  }

  // A shared state and a shell over the test's folders, as one start of the program builds them
  // (a second call is a restart), with the main window declared.
  std::pair<std::shared_ptr<app::AppState>, std::shared_ptr<platform::fake::FakeShell>> launch(
      const std::string& api_url) {
    auto [sender, receiver] = runtime::channel<dictation::InjectionRequest>(app::insertion_queue_capacity);
    receivers_.push_back(std::move(receiver));
    const app::StartupConfig config{api_url, app::Settings{},
                                    hotkeys::split_hotkey_config(hotkeys::default_hotkeys())};
    auto state = app::build_app_state(config, std::move(sender));
    platform::ShellBuilder builder;
    builder.manage(state);
    builder.runtime(runtime_);
    builder.invoke_handler(ipc::invoke_dispatcher);
    platform::fake::FakeShellOptions options;
    options.open_log_file = false;
    platform::ShellContext context;
    platform::WindowConfig main;
    main.label = "main";
    context.windows.push_back(main);
    auto shell = platform::fake::FakeShell::build(builder.take(), std::move(context), options).value();
    return {std::move(state), std::move(shell)};
  }

  // Tasks the test started on the shell's run time (a pre-fetch) let go of the shell first.
  void TearDown() override {
    (void)quillo::test::eventually([&] { return shell_.use_count() == 1; });
    shell_.reset();
    platform::set_key_stores_for_testing(nullptr);
    TempFolderTest::TearDown();
  }

  app::AppState& state() { return *state_; }

  ipc::Result invoke(std::string command, std::string_view payload) {
    return shell_->invoke(std::move(command), json::parse_strict_ordered(payload).value());
  }

  template <class T>
  T run(runtime::Task<T> task) {
    return runtime_->block_on(std::move(task));
  }

  // Waits (real time, generous) until `done` holds.
  template <class F>
  static bool eventually(F done) {
    return quillo::test::eventually(std::move(done));
  }

  // A fresh speech token in the pre-fetch cache.
  void cache_speech_token() {
    stt::TokenResponse token;
    token.token = "speech-sentinel";
    test::cache_stt_token(state().account, token, runtime_->now());
  }

  std::filesystem::path auth_json() const { return data_dir() / "auth.json"; }

  WebDouble web_;
  std::shared_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<platform::fake::FakeKeyStore> secret_service_;
  std::vector<runtime::Receiver<dictation::InjectionRequest>> receivers_;
  std::shared_ptr<app::AppState> state_;
  std::shared_ptr<platform::fake::FakeShell> shell_;
};

}  // namespace quillo::test

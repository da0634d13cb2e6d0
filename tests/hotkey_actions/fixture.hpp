#pragma once
// One program's hotkeys on a headless shell: the shared state built as start-up builds it (in a
// test data folder), the program's command table and window-close handler, a hook engine on a
// simulated hook with virtual confirmation time, and the hotkey services with recording fakes for
// the starts and the paste (the stop, the reservation and the rest as the program has them).
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "app/startup.hpp"
#include "audio/audio.hpp"
#include "hotkey_actions/bindings.hpp"
#include "hotkey_actions/services.hpp"
#include "hotkeys/hook.hpp"
#include "ipc/command_table.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/fake/fake_fn_keys.hpp"
#include "platform/fake/fake_shell.hpp"
#include "platform/fake/keyboard_hook.hpp"
#include "platform/temp_folder.hpp"
#include "support/eventually.hpp"

namespace quillo::test {

// What the stubbed Vaver Avor start answers.
inline constexpr std::string_view refused_command_start = "Vaver Avor start refused";

using namespace std::chrono_literals;
namespace vk = platform::vk;

class HotkeyActionsTest : public TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    auto [sender, receiver] = runtime::channel<dictation::InjectionRequest>(app::insertion_queue_capacity);
    receiver_.emplace(std::move(receiver));
    const app::StartupConfig config{"http://127.0.0.1:9", app::Settings{},
                                    hotkeys::split_hotkey_config(hotkeys::default_hotkeys())};
    state_ = app::build_app_state(config, std::move(sender));
    state_->account.replace_jwt("signed-in", app::SpeechTokenCache::keep);
    platform::ShellBuilder builder;
    builder.manage(state_);
    builder.invoke_handler(
        [](platform::InvokeCall& call) { return ipc::dispatch(ipc::command_table(), call); });
    builder.on_window_event(app::on_window_close);
    platform::ShellContext context;
    context.windows = {platform::WindowConfig{.label = "main"},
                       platform::WindowConfig{.label = "quillo-bar"}};
    auto shell = platform::fake::FakeShell::build(builder.take(), context);
    ASSERT_TRUE(shell.has_value());
    shell_ = *shell;

    hotkeys::set_engine(engine_);
    engine_->start_keyboard_hook();
    ASSERT_TRUE(eventually([&] { return hook_->hook_thread() != std::thread::id(); }));

    services_ = hotkey_actions::default_hotkey_services();
    services_.fn_keys = fn_keys_;
    services_.start_dictation = [this](platform::AppHandle, std::optional<std::uint64_t> token,
                                       bool hands_free) -> runtime::Task<hotkey_actions::StartResult> {
      record(fmt::format("start_dictation token={} hands_free={}", token ? std::to_string(*token) : "none",
                         hands_free));
      co_return hotkey_actions::StartResult{};
    };
    services_.inject_text_inner = [this](std::string_view text) -> hotkey_actions::StartResult {
      record(fmt::format("inject {}", text));
      return {};
    };
    services_.toggle_dictation = [this](const platform::AppHandle&) { record("toggle_dictation"); };
    services_.start_command_mode =
        [](platform::AppHandle, command_mode::StartOptions) -> runtime::Task<hotkey_actions::StartResult> {
      co_return std::unexpected(std::string(refused_command_start));
    };
    install_services();
    hotkey_actions::reregister_win_hotkey_bindings(shell_);
  }

  void TearDown() override {
    hotkeys::set_engine(nullptr);
    hotkey_actions::set_hotkey_services(hotkey_actions::default_hotkey_services());
    EXPECT_TRUE(press_work_done());
    shell_.reset();  // and with it the run time, which starts no cue after this
    // A release's stop cue plays on a thread of its own, which must end before the test's.
    audio::wait_for_cues();
    TempFolderTest::TearDown();
  }

  void install_services() { hotkey_actions::set_hotkey_services(services_); }

  // The tasks and paste threads the presses started hold the shell until they end: once nothing
  // else holds it, all they were to do is done.
  bool press_work_done() {
    return eventually([&] { return shell_.use_count() == 1; });
  }

  void record(std::string what) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(what));
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  platform::InvokeResult invoke(std::string command, std::string_view payload) {
    return shell_->invoke(std::move(command), json::parse_strict_ordered(payload).value());
  }

  // "+name"/"-name" keys, numbers advance virtual time in ms; answers 'p'/'s' per event.
  std::string keys(std::string_view script) {
    static const std::map<std::string, std::uint16_t> names{
        {"lctrl", vk::left_control}, {"lshift", vk::left_shift}, {"lalt", vk::left_alt},
        {"lwin", vk::left_win},      {"space", vk::space},       {"enter", vk::enter},
        {"v", vk::letter('v')},      {"j", vk::letter('j')},
    };
    std::istringstream in{std::string(script)};
    std::string decisions;
    for (std::string step; in >> step;) {
      if (step[0] == '+' || step[0] == '-') {
        const auto d = hook_->feed({names.at(step.substr(1)), step[0] == '+', false});
        decisions += d == platform::HookDecision::pass ? 'p' : 's';
      } else {
        delayed_->advance(std::chrono::milliseconds(std::stoi(step)));
      }
    }
    return decisions;
  }

  std::vector<std::string> events_named(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& e : shell_->events()) {
      if (e.event == name) out.push_back(e.payload);
    }
    return out;
  }

  std::optional<runtime::Receiver<dictation::InjectionRequest>> receiver_;
  std::shared_ptr<app::AppState> state_;
  std::shared_ptr<platform::fake::FakeShell> shell_;
  std::shared_ptr<platform::fake::FakeKeyboardHook> hook_ =
      std::make_shared<platform::fake::FakeKeyboardHook>();
  std::shared_ptr<platform::fake::VirtualDelayedCalls> delayed_ =
      std::make_shared<platform::fake::VirtualDelayedCalls>();
  std::shared_ptr<hotkeys::HookEngine> engine_ = hotkeys::HookEngine::create(hook_, delayed_);
  std::shared_ptr<platform::fake::FakeFnKeys> fn_keys_ = std::make_shared<platform::fake::FakeFnKeys>();
  hotkey_actions::HotkeyServices services_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace quillo::test

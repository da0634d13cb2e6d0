#pragma once
// The dictation engine's surroundings for a test: the shared state built as start-up builds it
// (against a loopback web double), a headless shell with the "main" window that records every
// event, and the run time the shell's tasks run on (virtual time unless a test asks otherwise).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "app/startup.hpp"
#include "platform/fake/fake_shell.hpp"
#include "support/startup_state.hpp"
#include "support/web_double.hpp"

namespace quillo::test {

// A fake shell that manages `state` and runs on `rt`, with the windows named by `labels`.
inline std::expected<std::shared_ptr<platform::fake::FakeShell>, std::string> fake_shell_over(
    std::shared_ptr<app::AppState> state, std::shared_ptr<runtime::Runtime> rt,
    const std::vector<std::string>& labels) {
  platform::ShellBuilder builder;
  builder.manage(std::move(state));
  builder.runtime(std::move(rt));
  platform::ShellContext context;
  for (const std::string& label : labels) context.windows.push_back(platform::WindowConfig{.label = label});
  return platform::fake::FakeShell::build(builder.take(), context);
}

class ShellFixtureTest : public ::testing::Test {
 protected:
  explicit ShellFixtureTest(bool virtual_time = true)
      : rt_(std::make_shared<runtime::Runtime>(runtime::Runtime::Options{.virtual_time = virtual_time})) {}

  void SetUp() override {
    auto built = startup_state(web_.base_url());
    state_ = std::move(built.state);
    queue_.emplace(std::move(built.insertions));
    state_->account.replace_jwt("jwt-1", app::SpeechTokenCache::keep);
    auto shell = fake_shell_over(state_, rt_, {"main"});
    ASSERT_TRUE(shell.has_value()) << shell.error();
    shell_ = *shell;
  }

  std::vector<std::string> events_named(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& e : shell_->events()) {
      if (e.event == name) out.push_back(e.payload);
    }
    return out;
  }
  platform::AppHandle app() const { return shell_; }

  WebDouble web_;
  std::shared_ptr<runtime::Runtime> rt_;
  std::shared_ptr<app::AppState> state_;
  std::shared_ptr<platform::fake::FakeShell> shell_;
  std::optional<runtime::Receiver<dictation::InjectionRequest>> queue_;
};

}  // namespace quillo::test

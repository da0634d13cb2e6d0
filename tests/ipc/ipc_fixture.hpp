#pragma once
// The shared state built as start-up builds it, in a test data folder, and on request a headless
// shell whose commands go through the program's dispatcher over `table_`.
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/command_table.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/fake/fake_shell.hpp"
#include "platform/temp_folder.hpp"
#include "support/startup_state.hpp"

namespace quillo::ipc {

class IpcTest : public quillo::test::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    auto built = quillo::test::startup_state();
    state_ = std::move(built.state);
    receiver_.emplace(std::move(built.insertions));
  }

  // The shell, with `windows` declared.
  void build_shell(std::vector<platform::WindowConfig> windows = {}) {
    platform::ShellBuilder builder;
    builder.manage(state_);
    builder.invoke_handler([this](platform::InvokeCall& call) { return dispatch(*table_, call); });
    platform::ShellContext context;
    context.windows = std::move(windows);
    auto shell = platform::fake::FakeShell::build(builder.take(), context);
    ASSERT_TRUE(shell.has_value()) << shell.error();
    shell_ = *shell;
  }

  const CommandTable* table_ = &command_table();
  std::optional<runtime::Receiver<dictation::InjectionRequest>> receiver_;
  std::shared_ptr<app::AppState> state_;
  std::shared_ptr<platform::fake::FakeShell> shell_;
};

}  // namespace quillo::ipc

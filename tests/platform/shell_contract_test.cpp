// The shell contract for the headless shell and the fake shell of the tests.
#include "platform/shell_contract.hpp"

#include <unistd.h>

#include <filesystem>

#include "platform/fake/fake_shell.hpp"
#include "platform/headless/headless_shell.hpp"
#include "platform/paths.hpp"

namespace quillo::platform::contract {
namespace {

// The program's folders under a fresh one for each test.
struct Folders {
  // The process id keeps test programs that run at the same time out of each other's folder; tests
  // within one process use the same path one after the other.
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("quillo-shell-contract-" + std::to_string(::getpid()));
  Folders() {
    // Clears what an earlier run with the same process id may have left; remove_all on a path that
    // does not exist is no error.
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    set_folder_root_for_testing(root);
  }
  ~Folders() {
    set_folder_root_for_testing({});
    std::filesystem::remove_all(root);
  }
};

// The folders member is made along with the driver, so the folder root is already redirected when
// build() runs, and it is put back when the driver is destroyed.
struct HeadlessDriver {
  Folders folders;
  std::expected<std::shared_ptr<Shell>, std::string> build(ShellConfig config, ShellContext context) {
    auto shell =
        headless::HeadlessShell::build(std::move(config), std::move(context), {.open_log_file = false});
    if (!shell) return std::unexpected(shell.error());
    return *shell;
  }
  void finish(const std::shared_ptr<Shell>&) {}
};

struct FakeDriver {
  Folders folders;
  std::expected<std::shared_ptr<Shell>, std::string> build(ShellConfig config, ShellContext context) {
    auto shell = fake::FakeShell::build(std::move(config), std::move(context), {.open_log_file = false});
    // The error is wrapped anew because the fake's result holds a pointer to FakeShell, while the
    // contract's holds one to Shell.
    if (!shell) return std::unexpected(shell.error());
    return *shell;
  }
  void finish(const std::shared_ptr<Shell>&) {}
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Headless, ShellContract, HeadlessDriver);
INSTANTIATE_TYPED_TEST_SUITE_P(Fake, ShellContract, FakeDriver);

}  // namespace quillo::platform::contract

#pragma once
// The update code against the loopback web double on the virtual clock: the shared state as
// start-up builds it, a fake shell whose configuration names the double's manifest and a key made
// by Debian's minisign, and packages that are shell scripts writing a marker file.
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "ipc/command_table.hpp"
#include "ipc/dispatcher.hpp"
#include "json/json.hpp"
#include "platform/fake/fake_shell.hpp"
#include "platform/processes.hpp"
#include "platform/temp_folder.hpp"
#include "support/eventually.hpp"
#include "support/minisign_tool.hpp"
#include "support/startup_state.hpp"
#include "support/web_double.hpp"
#include "update/commands.hpp"
#include "update/minisign.hpp"

namespace quillo::update::test {

using namespace std::chrono_literals;
using quillo::test::Answer;

// The machine's process runner, counting the programs it started without waiting for them, as an
// installer is started: a test that finds none knows at once that no installer ran, without
// waiting to see whether one shows up. (The test's own signing tool runs to its end.)
class CountingProcesses final : public platform::Processes {
 public:
  explicit CountingProcesses(std::shared_ptr<platform::Processes> system) : system_(std::move(system)) {}
  std::expected<platform::ProcessResult, std::string> run(const platform::ProcessRequest& request) override {
    return system_->run(request);
  }
  std::expected<void, std::string> spawn_detached(const platform::ProcessRequest& request) override {
    starts_.fetch_add(1);
    return system_->spawn_detached(request);
  }
  std::size_t detached_starts() const { return starts_.load(); }

 private:
  std::shared_ptr<platform::Processes> system_;
  std::atomic<std::size_t> starts_{0};
};

class UpdateTest : public quillo::test::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    processes_ = std::make_shared<CountingProcesses>(platform::make_system_processes());
    platform::set_processes(processes_);
    auto tool = quillo::test::MinisignTool::generate(root_ / "keys");
    ASSERT_TRUE(tool.has_value()) << tool.error() << " (scripts/setup.sh installs minisign)";
    tool_.emplace(std::move(*tool));
    auto built = quillo::test::startup_state();
    state_ = std::move(built.state);
    insertions_.emplace(std::move(built.insertions));
    build_shell(web_.base_url() + "/releases/latest.json");
  }

  void build_shell(std::string endpoint) {
    platform::ShellBuilder builder;
    builder.manage(state_);
    builder.runtime(runtime_);
    builder.invoke_handler(
        [](platform::InvokeCall& call) { return ipc::dispatch(ipc::command_table(), call); });
    platform::ShellContext context;
    context.version = "1.0.31";
    context.updater_endpoints = {std::move(endpoint)};
    context.updater_pubkey = update::encode_base64(tool_->public_key_file());
    auto shell = platform::fake::FakeShell::build(builder.take(), context);
    ASSERT_TRUE(shell.has_value()) << shell.error();
    shell_ = *shell;
  }

  std::filesystem::path marker() const { return root_ / "installed-marker"; }
  // A package that writes the marker when it runs (whole, by a rename).
  std::string package(std::string_view version = "1.0.32") const {
    return fmt::format("#!/bin/sh\nprintf 'installed {}\\n' > '{}.part' && mv '{}.part' '{}'\n", version,
                       marker().string(), marker().string(), marker().string());
  }
  // Signed as a release of `version` is: the trusted comment names the file and the version.
  std::string sign(const std::string& bytes, bool legacy = false, std::string_view version = "1.0.32") const {
    return sign_with_comment(
        bytes, fmt::format("timestamp:1797000000\tfile:quillo-update.sh\tversion:{}", version), legacy);
  }
  std::string sign_with_comment(const std::string& bytes, const std::string& trusted_comment,
                                bool legacy = false) const {
    auto signature = tool_->sign(bytes, trusted_comment, legacy);
    EXPECT_TRUE(signature.has_value()) << signature.error();
    return signature.value_or("");
  }

  // A manifest offering `version` for linux-x86_64 with the package at /packages/update.sh.
  std::string manifest(std::string_view version, const std::string& signature_file,
                       std::string_view platform = "linux-x86_64") const {
    json::OrderedJson m;
    m["version"] = version;
    m["notes"] = "Fixes";
    m["pub_date"] = "2026-12-01T00:00:00Z";
    m["platforms"][std::string(platform)] = {{"url", web_.base_url() + "/packages/update.sh"},
                                             {"signature", update::encode_base64(signature_file)}};
    return json::dump_compact(m);
  }
  // Serves a release of `bytes` signed by `signature_file`.
  void offer(const std::string& bytes, const std::string& signature_file,
             std::string_view version = "1.0.32") {
    web_.script("GET", "/releases/latest.json", Answer::json(200, manifest(version, signature_file)));
    web_.script("GET", "/packages/update.sh", Answer::text(200, bytes));
  }

  json::OrderedJson check() { return runtime_->block_on(check_for_update(shell_)); }
  platform::InvokeResult invoke(std::string command) {
    return shell_->invoke(std::move(command), json::OrderedJson::object());
  }
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& e : shell_->events()) out.push_back(e.event + " " + e.payload);
    return out;
  }
  // Files the installer left in the private temporary folder.
  std::size_t installer_files() const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(root_ / "tmp", ec)) {
      n += entry.path().filename().string().starts_with("quillo-update-");
    }
    return n;
  }
  bool wait_for_marker(std::chrono::milliseconds limit = 10s) const {
    return quillo::test::eventually([this] { return std::filesystem::exists(marker()); }, limit);
  }

  void TearDown() override {
    platform::set_processes(nullptr);
    TempFolderTest::TearDown();
  }

  std::shared_ptr<CountingProcesses> processes_;
  quillo::test::WebDouble web_;
  std::optional<quillo::test::MinisignTool> tool_;
  std::shared_ptr<runtime::Runtime> runtime_ =
      std::make_shared<runtime::Runtime>(runtime::Runtime::Options{.virtual_time = true});
  std::shared_ptr<app::AppState> state_;
  std::optional<runtime::Receiver<dictation::InjectionRequest>> insertions_;
  std::shared_ptr<platform::fake::FakeShell> shell_;
};

}  // namespace quillo::update::test

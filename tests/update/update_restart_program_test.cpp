// The built program installing an update in place (the updater's test setting
// QUILLOVOICE_UPDATER_IN_PLACE) from a loopback release: once the installer has run, the program
// starts its own file again in its own process with its own arguments; a restart that cannot
// happen is logged and the program goes on.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "app/child_process.hpp"
#include "json/json.hpp"
#include "platform/paths.hpp"
#include "quillo/build_config.hpp"
#include "support/minisign_tool.hpp"
#include "support/web_double.hpp"
#include "update/minisign.hpp"

namespace quillo::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillo::test::Answer;

class UpdateRestartProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / fmt::format("quillo-update-restart-{}", ::getpid());
    fs::remove_all(home_);
    fs::create_directories(home_);
    auto tool = quillo::test::MinisignTool::generate(home_ / "keys");
    ASSERT_TRUE(tool.has_value()) << tool.error() << " (scripts/setup.sh installs minisign)";
    tool_.emplace(std::move(*tool));
  }
  void TearDown() override { fs::remove_all(home_); }

  fs::path marker() const { return home_ / "installed marker"; }

  // Offers 1.0.32 with `installer` as its package.
  void offer(const std::string& installer) {
    auto signature = tool_->sign(installer, "timestamp:1797000000\tfile:quillo-update.sh\tversion:1.0.32");
    ASSERT_TRUE(signature.has_value()) << signature.error();
    json::OrderedJson manifest;
    manifest["version"] = "1.0.32";
    manifest["platforms"]["linux-x86_64"] = {{"url", web_.base_url() + "/packages/update.sh"},
                                             {"signature", update::encode_base64(*signature)}};
    web_.script("GET", "/releases/latest.json", Answer::json(200, json::dump_compact(manifest)));
    web_.script("GET", "/packages/update.sh", Answer::text(200, installer));
  }

  // An installer that runs `step` and then writes the marker.
  std::string installer(std::string_view step = "true") const {
    return fmt::format("#!/bin/sh\n{} && printf 'installed\\n' > '{}'\n", step, marker().string());
  }

  std::unique_ptr<quillo::test::Process> start(const fs::path& program,
                                               const std::vector<std::string>& args) {
    return std::make_unique<quillo::test::Process>(
        program.string(),
        std::map<std::string, std::optional<std::string>>{
            {"HOME", home_.string()},
            {"XDG_DATA_HOME", std::nullopt},
            {"XDG_CACHE_HOME", std::nullopt},
            {"XDG_CONFIG_HOME", std::nullopt},
            {"XDG_RUNTIME_DIR", std::nullopt},
            {"QUILLOVOICE_SHELL", "headless"},
            {"QUILLOVOICE_API_URL", web_.base_url()},
            {"QUILLOVOICE_UPDATER_ENDPOINT", web_.base_url() + "/releases/latest.json"},
            {"QUILLOVOICE_UPDATER_PUBKEY", update::encode_base64(tool_->public_key_file())},
            {"QUILLOVOICE_UPDATER_IN_PLACE", "1"}},
        args);
  }

  // Reads the program's output meanwhile, so a full pipe never holds it up.
  bool wait_for_marker(quillo::test::Process& process) const {
    // The first check 3 s after setup, the preparation's 8 s, then the download and the installer.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(marker()) && std::chrono::steady_clock::now() < until) (void)process.read_line(10ms);
    return fs::exists(marker());
  }

  std::string logged() const {
    return platform::read_file(home_ / ".local" / "share" / build::app_identifier / "logs" /
                               "Quillo Voice.log")
        .value_or("");
  }

  static std::string command_line(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/cmdline", pid), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static std::size_t count(const std::string& text, std::string_view fragment) {
    std::size_t n = 0;
    for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
    return n;
  }

  fs::path home_;
  quillo::test::WebDouble web_;
  std::optional<quillo::test::MinisignTool> tool_;
};

TEST_F(UpdateRestartProgram, TheProgramStartsAgainInItsOwnProcessWithItsArguments) {
  offer(installer());
  const fs::path program = fs::path(QUILLO_BINARY_DIR) / "quillovoice";
  auto process = start(program, {"quillovoice://restart-test", "quillovoice://two words"});
  ASSERT_GT(process->pid(), 0);
  const std::string arguments =
      program.string() + '\0' + "quillovoice://restart-test" + '\0' + "quillovoice://two words" + '\0';
  ASSERT_TRUE(wait_for_marker(*process)) << logged();
  // The new start finds nothing newer: its first check says so, which the first run never did.
  web_.script("GET", "/releases/latest.json", Answer::text(204, ""));
  std::vector<std::string> lines;
  // Its check comes after its setup, so it also took the single-instance lock that the exec released.
  ASSERT_TRUE(process->wait_for_line("App is up to date", 40s, lines).has_value()) << logged();
  EXPECT_TRUE(process->running());
  EXPECT_EQ(command_line(process->pid()), arguments) << "the same process, with the same arguments";
  const std::string log = logged();
  const auto restarting = log.find("Restarting Quillo Voice");
  ASSERT_NE(restarting, std::string::npos) << log;
  EXPECT_LT(restarting, log.find("App is up to date"));
  EXPECT_EQ(count(log, "Restarting Quillo Voice"), 1u);
  EXPECT_EQ(log.find("Restart failed"), std::string::npos) << log;
  ::kill(process->pid(), SIGTERM);
  const auto status = process->wait_exit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
}

TEST_F(UpdateRestartProgram, ARestartThatCannotHappenIsLoggedAndTheProgramGoesOn) {
  // A program file of the test's own, which the installer replaces by a folder.
  const fs::path program = home_ / "bin" / "quillovoice";
  fs::create_directories(program.parent_path());
  std::error_code linked;
  fs::create_hard_link(fs::path(QUILLO_BINARY_DIR) / "quillovoice", program, linked);
  if (linked) fs::copy_file(fs::path(QUILLO_BINARY_DIR) / "quillovoice", program);
  offer(installer(R"(rm -f "$QUILLOVOICE_EXECUTABLE" && mkdir "$QUILLOVOICE_EXECUTABLE")"));
  auto process = start(program, {});
  ASSERT_GT(process->pid(), 0);
  ASSERT_TRUE(wait_for_marker(*process)) << logged();
  std::vector<std::string> lines;
  const auto failed = process->wait_for_line("Startup auto-update failed:", 40s, lines);
  ASSERT_TRUE(failed.has_value()) << logged();
  EXPECT_NE(failed->find(program.string() + " is not a program file"), std::string::npos) << *failed;
  const std::string log = logged();
  EXPECT_NE(log.find("Restart failed: " + program.string() + " is not a program file"), std::string::npos)
      << log;
  // It goes on, and a quit ends it as usual.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(process->running());
  ::kill(process->pid(), SIGTERM);
  const auto status = process->wait_exit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
}

}  // namespace
}  // namespace quillo::update

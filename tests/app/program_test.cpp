// Starts the built quillovoice as a user would, against the loopback services of tools/dev-services.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/child_process.hpp"
#include "quillo/build_config.hpp"
#include "support/eventually.hpp"

namespace quillo::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::Process;

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Program, StartsAgainstTheDevServicesWritesItsLogAndQuitsOnASignal) {
  const std::string services_binary = std::string(QUILLO_BINARY_DIR) + "/dev-services";
  const std::string program_binary = std::string(QUILLO_BINARY_DIR) + "/quillovoice";
  ASSERT_TRUE(fs::exists(services_binary)) << services_binary;
  ASSERT_TRUE(fs::exists(program_binary)) << program_binary;

  Process services(services_binary, {});
  ASSERT_GT(services.pid(), 0);
  const auto first = services.read_line(10s);
  ASSERT_TRUE(first.has_value()) << "dev-services printed nothing";
  const std::string prefix = "web service:";
  ASSERT_TRUE(first->starts_with(prefix)) << *first;
  const std::string api_url = first->substr(first->find("http"));

  const fs::path root = fs::temp_directory_path() / ("quillo-program-" + std::to_string(::getpid()));
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    const fs::path home = root / (sig == SIGTERM ? "term" : "int");
    fs::remove_all(home);
    fs::create_directories(home);
    // An invalid hotkeys.json: its warning is logged before the log file exists and must reach it.
    const fs::path data = home / ".local" / "share" / build::app_identifier;
    fs::create_directories(data);
    std::ofstream(data / "hotkeys.json") << R"({"dictation":"fn+a","command":"FN+A"})";
    Process program(program_binary, {{"HOME", home.string()},
                                     {"XDG_DATA_HOME", std::nullopt},
                                     {"XDG_CACHE_HOME", std::nullopt},
                                     {"XDG_CONFIG_HOME", std::nullopt},
                                     {"XDG_RUNTIME_DIR", std::nullopt},
                                     {"QUILLOVOICE_API_URL", api_url}});
    ASSERT_GT(program.pid(), 0);

    const fs::path log_file = data / "logs" / "Quillo Voice.log";
    const auto started_or_ended = [&] {
      return file_text(log_file).find("Quillo v1.0.31 starting") != std::string::npos || !program.running();
    };
    ASSERT_TRUE(quillo::test::eventually(started_or_ended)) << "no start line in " << log_file;
    ASSERT_TRUE(program.running()) << "the program ended before it logged its start";
    const std::string logged = file_text(log_file);
    const auto warning =
        logged.find("Invalid, duplicate, or conflicting hotkeys in hotkeys.json, resetting to defaults");
    ASSERT_NE(warning, std::string::npos) << logged;
    EXPECT_LT(warning, logged.find("Quillo v1.0.31 starting"));
    // It goes on past its start: its setup ends and its reachability poll reaches the services.
    const auto connected = [&] {
      return file_text(log_file).find("API connection: connected") != std::string::npos;
    };
    ASSERT_TRUE(quillo::test::eventually(connected)) << file_text(log_file);
    ASSERT_TRUE(program.running());

    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(program.pid(), sig), 0);
    const auto status = program.wait_exit(5s);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    ASSERT_TRUE(status.has_value()) << "still running 5 s after the signal";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    // How fast it went is recorded, not asserted: a loaded machine may take over a second.
    ::testing::Test::RecordProperty(sig == SIGTERM ? "sigterm_exit_ms" : "sigint_exit_ms",
                                    static_cast<int>(took.count()));
  }
  fs::remove_all(root);
}

std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Waits until the log holds `part` `count` times; false after 10 s.
bool logged(const fs::path& log_file, std::string_view part, std::size_t count = 1) {
  return quillo::test::eventually([&] { return occurrences(file_text(log_file), part) >= count; });
}

// Two starts for real: the desktop starts the program for a link through the handler entry that
// the first start registered; the later start hands its link to the first and ends.
TEST(Program, ALaterStartHandsItsLinkToTheRunningOne) {
  const std::string program_binary = std::string(QUILLO_BINARY_DIR) + "/quillovoice";
  const fs::path home = fs::temp_directory_path() / ("quillo-instances-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  const std::map<std::string, std::optional<std::string>> env{{"HOME", home.string()},
                                                              {"XDG_DATA_HOME", std::nullopt},
                                                              {"XDG_CACHE_HOME", std::nullopt},
                                                              {"XDG_CONFIG_HOME", std::nullopt},
                                                              {"XDG_RUNTIME_DIR", std::nullopt},
                                                              {"XDG_CURRENT_DESKTOP", std::nullopt},
                                                              {"DISPLAY", ":99"},
                                                              {"QUILLOVOICE_API_URL", "http://127.0.0.1:9"}};
  const fs::path log_file = home / ".local" / "share" / build::app_identifier / "logs" / "Quillo Voice.log";
  const std::string link = "quillovoice://auth/callback?code=code-sentinel&state=state-sentinel";

  auto first = std::make_unique<Process>(program_binary, env);
  ASSERT_TRUE(logged(log_file, "Quillo v1.0.31 starting"));
  const fs::path entry =
      home / ".local" / "share" / "applications" / (std::string(build::app_identifier) + ".desktop");
  ASSERT_TRUE(logged(log_file, "Hotkeys registered") || fs::exists(entry));
  ASSERT_TRUE(fs::exists(entry));

  // Started with the link directly.
  Process direct(program_binary, env, {link});
  const auto status = direct.wait_exit(15s);
  ASSERT_TRUE(status.has_value()) << "the later start still runs after 15 s";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_TRUE(logged(log_file, "Single instance: 2 args received"));
  EXPECT_TRUE(logged(log_file, "Deep link during startup init, buffering for replay after auth ready"));

  // Through the desktop: xdg-open finds the handler entry and starts the program with the link.
  if (::access("/usr/bin/xdg-open", X_OK) == 0) {
    Process opener("xdg-open", env, {link});
    const auto opened = opener.wait_exit(10s);
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(logged(log_file, "Single instance: 2 args received", 2)) << file_text(log_file);
    EXPECT_TRUE(logged(log_file, "Deep link during startup init, buffering for replay after auth ready", 2));
  }
  EXPECT_EQ(occurrences(file_text(log_file), "Quillo v1.0.31 starting"), 1u) << "a later start writes no log";
  EXPECT_EQ(file_text(log_file).find("sentinel"), std::string::npos) << "no code or state in the log";

  // Once the first has been killed, the next start is the first.
  ::kill(first->pid(), SIGKILL);
  first.reset();
  auto next = std::make_unique<Process>(program_binary, env);
  EXPECT_TRUE(logged(log_file, "Quillo v1.0.31 starting", 2));
  EXPECT_TRUE(next->running());
  next.reset();  // killed and reaped before its folders go
  std::error_code ec;
  fs::remove_all(home, ec);
}

}  // namespace
}  // namespace quillo::app

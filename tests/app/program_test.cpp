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

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "quillo/build_config.hpp"

extern char** environ;

namespace quillo::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child process with a changed environment; its standard output is readable through a pipe.
class Process {
 public:
  Process(const std::string& program, const std::map<std::string, std::optional<std::string>>& env_changes,
          std::vector<std::string> args = {}) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const auto eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : env_changes) {
      if (value) {
        env[name] = *value;
      } else {
        env.erase(name);
      }
    }
    std::vector<std::string> entries;
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    std::string path = program;
    std::vector<char*> argv{path.data()};
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, path.c_str(), &actions, &attributes, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Process() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // One line of standard output, waiting at most `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (auto eol = buffer_.find('\n'); eol != std::string::npos) {
        std::string line = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[512];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The wait status once the process has ended, waiting at most `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        status_ = status;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(2ms);
    }
    return status_;
  }

  bool running() { return !wait_exit(0ms).has_value(); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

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
    const auto started_by = std::chrono::steady_clock::now() + 10s;
    while (file_text(log_file).find("Quillo v1.0.31 starting") == std::string::npos) {
      ASSERT_TRUE(program.running()) << "the program ended before it logged its start";
      ASSERT_LT(std::chrono::steady_clock::now(), started_by) << "no start line in " << log_file;
      std::this_thread::sleep_for(10ms);
    }
    const std::string logged = file_text(log_file);
    const auto warning =
        logged.find("Invalid, duplicate, or conflicting hotkeys in hotkeys.json, resetting to defaults");
    ASSERT_NE(warning, std::string::npos) << logged;
    EXPECT_LT(warning, logged.find("Quillo v1.0.31 starting"));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(program.running());

    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(program.pid(), sig), 0);
    const auto status = program.wait_exit(5s);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    ASSERT_TRUE(status.has_value()) << "still running 5 s after the signal";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    EXPECT_LT(took, 1s);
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
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (occurrences(file_text(log_file), part) < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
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
  const auto status = direct.wait_exit(2s);
  ASSERT_TRUE(status.has_value()) << "the later start still runs after 2 s";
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

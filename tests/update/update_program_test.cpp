// The built program against tools/dev-services: it finds the offered update at launch, downloads
// and verifies it, runs its installer and exits 0.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/child_process.hpp"
#include "platform/paths.hpp"
#include "quillo/build_config.hpp"
#include "support/eventually.hpp"

namespace quillo::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that is missing or cannot be read gives an empty text, so a check on it fails with a
// plain comparison.
std::string file_text(const fs::path& path) { return platform::read_file(path).value_or(""); }

TEST(UpdateProgram, InstallsTheDevServicesUpdateAtLaunchAndExits) {
  // The process id keeps test runs at the same time apart, and the removal clears what an earlier
  // run with the same id may have left.
  const fs::path home = fs::temp_directory_path() / ("quillo-update-program-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  // The space in the name is there to be kept: an installer that does not quote the path would
  // write somewhere else.
  const fs::path marker = home / "installed marker";
  // Declared before the program, so it is destroyed after it and the services stay up for as long
  // as the program may use them.
  test::Process services(std::string(QUILLO_BINARY_DIR) + "/dev-services",
                         {{"QUILLO_DEV_UPDATE_MARKER", marker.string()}}, {"--scripted"});
  ASSERT_GT(services.pid(), 0);
  std::string api_url, endpoint, pubkey;
  // Stops at the line with the key, so the service address and the endpoint must have been printed
  // before it.
  while (pubkey.empty()) {
    const auto line = services.read_line(20s);
    ASSERT_TRUE(line.has_value()) << "dev-services printed no update key";
    if (line->starts_with("web service:")) api_url = line->substr(line->find("http"));
    if (line->starts_with("QUILLOVOICE_UPDATER_ENDPOINT=")) endpoint = line->substr(line->find('=') + 1);
    if (line->starts_with("QUILLOVOICE_UPDATER_PUBKEY=")) pubkey = line->substr(line->find('=') + 1);
  }
  ASSERT_FALSE(endpoint.empty());
  EXPECT_EQ(pubkey.size(), 152u);

  // The log is read below from .local/share under HOME, the default when XDG_DATA_HOME is not set,
  // so the caller's own XDG folders must not reach the program.
  test::Process program(std::string(QUILLO_BINARY_DIR) + "/quillovoice",
                        {{"HOME", home.string()},
                         {"XDG_DATA_HOME", std::nullopt},
                         {"XDG_CACHE_HOME", std::nullopt},
                         {"XDG_CONFIG_HOME", std::nullopt},
                         {"XDG_RUNTIME_DIR", std::nullopt},
                         {"QUILLOVOICE_SHELL", "headless"},
                         {"QUILLOVOICE_API_URL", api_url},
                         {"QUILLOVOICE_UPDATER_ENDPOINT", endpoint},
                         {"QUILLOVOICE_UPDATER_PUBKEY", pubkey}});
  ASSERT_GT(program.pid(), 0);
  // The first check 3 s after setup, the preparation's 8 s, then the install.
  const auto status = program.wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << "still running after 60 s";
  // The exit code has a meaning only after a normal exit, so that is tested first; a program ended
  // by a signal fails here.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
  (void)quillo::test::eventually([&] { return fs::exists(marker); });
  // The installer is a process of its own and may finish after the program has exited, which is
  // why the marker is waited for first.
  EXPECT_EQ(file_text(marker), "Quillo Voice 1.0.32 installed\n");
  const std::string logged =
      file_text(home / ".local" / "share" / build::app_identifier / "logs" / "Quillo Voice.log");
  EXPECT_NE(logged.find("Startup update available: v1.0.32 — auto-installing"), std::string::npos) << logged;
  fs::remove_all(home);
}

}  // namespace
}  // namespace quillo::update

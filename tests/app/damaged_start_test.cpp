// Starts the built quillovoice in a home of its own whose files are damaged, as a user might
// leave them, and checks that it starts, says what it found, loses nothing and quits on SIGTERM.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/autostart.hpp"
#include "app/child_process.hpp"
#include "platform/fake/fake_registry.hpp"
#include "quillo/build_config.hpp"

namespace quillo::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One sandboxed home: the data folder, the cache folder and a working folder of its own.
struct Home {
  fs::path root;
  fs::path data() const { return root / ".local" / "share" / build::app_identifier; }
  fs::path temp() const { return root / ".cache" / build::app_identifier / "tmp"; }
  fs::path cwd() const { return root / "cwd"; }
  platform::fake::FakeRegistry registry() const {
    return platform::fake::FakeRegistry(data() / "registry.json");
  }
};

struct StartedRun {
  std::vector<std::string> lines;  // standard output up to the start line and after the signal
  bool started = false;
  std::optional<int> status;
  std::chrono::milliseconds quit_took{};
  std::size_t count_containing(std::string_view fragment) const {
    std::size_t n = 0;
    for (const auto& line : lines) n += line.find(fragment) != std::string::npos;
    return n;
  }
  std::string text() const {
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    return all;
  }
};

// Starts the program in `home`, waits for its start line (and then for a line holding `later`,
// when given), sends SIGTERM and waits for the end.
StartedRun start_and_quit(const Home& home, const std::string& api_url = "http://127.0.0.1:9",
                          std::string_view later = {}) {
  const std::string program_binary = std::string(QUILLO_BINARY_DIR) + "/quillovoice";
  test::Process program(program_binary,
                        {{"HOME", home.root.string()},
                         {"XDG_DATA_HOME", std::nullopt},
                         {"XDG_CACHE_HOME", std::nullopt},
                         {"XDG_CONFIG_HOME", std::nullopt},
                         {"XDG_RUNTIME_DIR", std::nullopt},
                         {"QUILLOVOICE_API_URL", api_url}},
                        {}, home.cwd());
  StartedRun run;
  run.started = program.wait_for_line("Quillo v1.0.31 starting", 10s, run.lines).has_value();
  if (run.started && !later.empty()) (void)program.wait_for_line(later, 10s, run.lines);
  const auto sent = std::chrono::steady_clock::now();
  if (program.pid() > 0) ::kill(program.pid(), SIGTERM);
  run.status = program.wait_exit(5s);
  run.quit_took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  while (auto line = program.read_line(100ms)) run.lines.push_back(*line);
  return run;
}

class DamagedStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    home_.root =
        fs::temp_directory_path() / ("quillo-damaged-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(home_.root);
    fs::create_directories(home_.data());
    fs::create_directories(home_.cwd());
  }
  void TearDown() override { fs::remove_all(home_.root); }

  static void expect_clean_exit(const StartedRun& run) {
    EXPECT_TRUE(run.started) << run.text();
    ASSERT_TRUE(run.status.has_value()) << "still running 5 s after SIGTERM\n" << run.text();
    EXPECT_TRUE(WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == 0) << "wait status " << *run.status;
  }
  void expect_nothing_in_the_working_folder() const {
    EXPECT_TRUE(fs::is_empty(home_.cwd())) << fs::directory_iterator(home_.cwd())->path();
  }

  Home home_;
};

// The user's choices: German, no context, no automatic update, and start at login switched off.
TEST_F(DamagedStartTest, UnreadableSettingsAreKeptAsideAndStartAtLoginStaysOff) {
  const std::string user_values =
      R"({"auto_update_on_launch":false,"autostart_initialized":true,"context_awareness":false,"language":"de"})";
  const std::pair<const char*, std::string> damaged[] = {
      {"truncated", user_values.substr(0, 50)},
      {"not UTF-8", R"({"language":"d)"
                    "\xE9"
                    R"("})"},
      {"not an object", "[" + user_values + "]"},
  };
  for (const auto& [name, contents] : damaged) {
    SCOPED_TRACE(name);
    fs::remove_all(home_.data());
    fs::create_directories(home_.data());
    auto registry = home_.registry();
    ASSERT_TRUE(write_autostart_entry(registry, "Quillo Voice", false).has_value());
    std::ofstream(home_.data() / "settings.json", std::ios::binary) << contents;

    const StartedRun run = start_and_quit(home_);
    expect_clean_exit(run);
    EXPECT_EQ(file_text(home_.data() / "settings.json.bad"), contents);
    EXPECT_EQ(run.count_containing("settings.json cannot be read as settings"), 1u) << run.text();
    EXPECT_EQ(run.count_containing("kept a copy as " + (home_.data() / "settings.json.bad").string()), 1u);
    EXPECT_EQ(run.count_containing("First launch detected"), 0u) << run.text();
    EXPECT_FALSE(registry.get_value(run_key, "Quillo Voice").has_value()) << "start at login was switched on";
    EXPECT_FALSE(get_autostart(registry, "Quillo Voice"));
    expect_nothing_in_the_working_folder();
  }
}

// A registry file that is no registry is kept aside byte for byte, and the same start registers
// the URL scheme and start at login again in a fresh one, for a first launch and a later one.
TEST_F(DamagedStartTest, ADamagedRegistryIsKeptAsideAndTheSchemeAndStartAtLoginAreRegisteredAgain) {
  const std::string damaged = "{\"Software\\\\Classes\\\\quillovoice\": {\"\": {\"type\": \"REG_SZ\", \"da";
  for (const bool first_launch : {true, false}) {
    SCOPED_TRACE(first_launch ? "first launch" : "later launch");
    fs::remove_all(home_.data());
    fs::create_directories(home_.data());
    if (!first_launch) {
      std::ofstream(home_.data() / "settings.json")
          << R"({"auto_update_on_launch":false,"autostart_initialized":true,"context_awareness":true,"language":"en"})";
    }
    std::ofstream(home_.data() / "registry.json", std::ios::binary) << damaged;

    const StartedRun run = start_and_quit(home_);
    expect_clean_exit(run);
    EXPECT_EQ(file_text(home_.data() / "registry.json.bad"), damaged);
    EXPECT_EQ(run.count_containing("registry.json cannot be read as a registry ("), 1u) << run.text();
    EXPECT_EQ(run.count_containing("Failed to register deep link scheme"), 0u) << run.text();
    EXPECT_EQ(run.count_containing(first_launch ? "First launch detected — enabling autostart"
                                                : "Windows autostart entry missing or stale — rewriting"),
              1u)
        << run.text();
    auto registry = home_.registry();
    EXPECT_EQ(registry.get_value("Software\\Classes\\quillovoice", "URL Protocol").value(),
              platform::RegistryValue::text(""));
    EXPECT_TRUE(registry.open_key("Software\\Classes\\quillovoice\\shell\\open\\command").has_value());
    const auto run_value = registry.get_value(run_key, "Quillo Voice");
    ASSERT_TRUE(run_value.has_value()) << "start at login was not registered";
    EXPECT_NE(run_value->utf16_text().find("/quillovoice"), std::string::npos) << run_value->utf16_text();
    expect_nothing_in_the_working_folder();
  }
}

// A FIFO where a file of the program belongs is not read: start-up neither hangs nor ignores
// SIGTERM.
TEST_F(DamagedStartTest, AFifoInPlaceOfAFileNeitherHangsNorBlocksQuitting) {
  for (const char* name : {"settings.json", "hotkeys.json"}) {
    SCOPED_TRACE(name);
    fs::remove_all(home_.data());
    fs::create_directories(home_.data());
    const fs::path fifo = home_.data() / name;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const StartedRun run = start_and_quit(home_);
    expect_clean_exit(run);
    EXPECT_LT(run.quit_took, 5s);
    EXPECT_TRUE(fs::is_fifo(fifo));
  }
}

TEST_F(DamagedStartTest, AnApiUrlThatIsNoHttpUrlIsNamedInOneLine) {
  const StartedRun run = start_and_quit(home_, "not a url");
  expect_clean_exit(run);
  EXPECT_EQ(run.count_containing("QUILLOVOICE_API_URL is not an absolute http or https URL: \"not a url\""),
            1u)
      << run.text();
}

TEST_F(DamagedStartTest, ATemporaryFolderThatIsALinkOrAFileIsRefusedInOneLine) {
  const std::pair<const char*, std::function<void(const fs::path&)>> cases[] = {
      {"a symbolic link",
       [&](const fs::path& temp) {
         fs::create_directories(home_.root / "elsewhere");
         fs::create_directory_symlink(home_.root / "elsewhere", temp);
       }},
      {"a regular file", [](const fs::path& temp) { std::ofstream(temp) << "x"; }},
  };
  for (const auto& [what, make] : cases) {
    SCOPED_TRACE(what);
    fs::remove_all(home_.root / ".cache");
    fs::create_directories(home_.temp().parent_path());
    make(home_.temp());
    const StartedRun run = start_and_quit(home_, "http://127.0.0.1:9", "session recordings are neither");
    expect_clean_exit(run);
    EXPECT_EQ(run.count_containing("Temporary dir " + home_.temp().string() + " is " + what +
                                   ", not a private folder of this user; session recordings are neither "
                                   "kept nor cleaned up"),
              1u)
        << run.text();
  }
}

// A regular file where the app data folder belongs: the registry reports the folder's error, the
// program starts all the same, and writes no registry file anywhere else.
TEST_F(DamagedStartTest, AnAppDataFolderThatIsAFileIsReportedAndNothingIsWrittenElsewhere) {
  fs::remove_all(home_.data());
  std::ofstream(home_.data()) << "not a folder";
  const StartedRun run = start_and_quit(home_);
  expect_clean_exit(run);
  EXPECT_EQ(run.count_containing("Failed to enable autostart: Failed to open Run key: Failed to create app "
                                 "data dir: "),
            1u)
      << run.text();
  expect_nothing_in_the_working_folder();
  for (const auto& entry : fs::recursive_directory_iterator(home_.root))
    EXPECT_NE(entry.path().filename(), "registry.json") << entry.path();
  EXPECT_EQ(file_text(home_.data()), "not a folder");
}

}  // namespace
}  // namespace quillo::app

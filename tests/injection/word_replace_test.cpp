#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "injection/injection.hpp"
#include "log/log.hpp"
#include "platform/fake/fake_clipboard.hpp"
#include "platform/fake/fake_keys.hpp"
#include "platform/fake/fake_processes.hpp"
#include "platform/fake/manual_clock.hpp"
#include "platform/posix/process_runner.hpp"
#include "support/process_runs.hpp"
#include "support/stand_in_plan.hpp"

namespace quillo::injection {
namespace {

using namespace std::chrono_literals;

struct Desk {
  platform::fake::FakeClipboard clipboard;
  platform::fake::FakeKeySimulator keys;
  platform::fake::ManualClock clock;
  std::shared_ptr<platform::fake::FakeProcesses> processes =
      std::make_shared<platform::fake::FakeProcesses>();
  Injector injector{clipboard, keys, clock, processes};
};

TEST(ReplaceWordSelection, OnlyWinwordTakesTheWordPath) {
  // The name is compared exactly: upper case or an added .exe already leads to the ordinary paste,
  // as does having no name. Callers must pass the bare lower-case form to reach Word.
  const std::optional<std::string> pasted[] = {std::string("WINWORD"), std::string("winword.exe"),
                                               std::nullopt, std::string("notepad")};
  for (const auto& name : pasted) {
    Desk desk;
    ASSERT_TRUE(desk.injector.replace_word_selection("new text", name).has_value());
    EXPECT_TRUE(test::runs(*desk.processes).empty()) << name.value_or("none");
    EXPECT_EQ(desk.clipboard.text(), "new text") << name.value_or("none");
    EXPECT_EQ(desk.keys.events().size(), 4u) << name.value_or("none");
  }
  Desk desk;
  log::Capture capture;
  ASSERT_TRUE(desk.injector.replace_word_selection("new text", "winword").has_value());
  ASSERT_EQ(test::runs(*desk.processes).size(), 1u);
  EXPECT_TRUE(desk.keys.events().empty());
  // The Word path must leave the clipboard alone. Nothing was copied on this desk, so it still has
  // no text at all.
  EXPECT_FALSE(desk.clipboard.text().has_value());
  EXPECT_EQ(capture.count("Word automation: replacing selection via COM (8 chars)"), 1u);
  EXPECT_EQ(capture.count("Word automation: replacement succeeded"), 1u);
}

TEST(ReplaceWordSelection, RequestCarriesTheTextOnlyInTheEnvironment) {
  Desk desk;
  const std::string text = "Dear Sam,\nthanks";
  ASSERT_TRUE(desk.injector.replace_word_selection(text, "winword").has_value());
  const auto requests = test::runs(*desk.processes);
  const platform::ProcessRequest& request = requests.at(0);
  EXPECT_EQ(request.program, platform::powershell_program().string());
  ASSERT_EQ(request.args.size(), 6u);
  const std::vector<std::string> flags(request.args.begin(), request.args.begin() + 5);
  EXPECT_EQ(flags, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden",
                                             "-Command"}));
  const std::string& script = request.args[5];
  EXPECT_NE(script.find("GetActiveObject('Word.Application')"), std::string::npos);
  EXPECT_NE(script.find("StartCustomRecord('Quillo Command')"), std::string::npos);
  EXPECT_NE(script.find("$env:QUILLO_WORD_TEXT"), std::string::npos);
  // Command-line arguments can be visible to other processes, so the script refers to the variable
  // by name. The text, line break included, travels only in the environment entry checked below.
  for (const std::string& arg : request.args) EXPECT_EQ(arg.find("Dear Sam"), std::string::npos);
  using Env = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(request.environment, (Env{{"QUILLO_WORD_TEXT", text}}));
  EXPECT_FALSE(request.stdin_text.has_value());
  EXPECT_EQ(request.timeout, 10s);
  EXPECT_TRUE(request.no_window);
}

TEST(ReplaceWordSelection, ErrorDetails) {
  struct Row {
    std::expected<platform::ProcessResult, std::string> answer;
    const char* error;
  };
  // The detail is the trimmed stderr, then stdout if that is empty, then a fixed phrase. So stderr
  // of a space and a newline counts as empty and gives x. The byte 0xFF is not valid UTF-8 and
  // turns into the replacement character, EF BF BD. A timeout is reported as such, whatever the
  // exit code.
  const Row rows[] = {
      {platform::ProcessResult{.exit_code = 1, .stderr_text = "  Word is not running \n"},
       "Word automation failed: Word is not running"},
      {platform::ProcessResult{.exit_code = 1, .stdout_text = "x", .stderr_text = " \n"},
       "Word automation failed: x"},
      {platform::ProcessResult{.exit_code = 3}, "Word automation failed: Unknown Word automation failure"},
      {platform::ProcessResult{.exit_code = 1, .stderr_text = "bad \xFF byte"},
       "Word automation failed: bad \xEF\xBF\xBD byte"},
      {platform::ProcessResult{.exit_code = -1, .timed_out = true},
       "Word automation failed: timed out after 10 s"},
      {std::unexpected(std::string("No such file or directory")),
       "Word automation failed: No such file or directory"},
  };
  for (const Row& row : rows) {
    Desk desk;
    test::answer_runs(*desk.processes, row.answer);
    EXPECT_EQ(desk.injector.replace_word_selection("t", "winword"), std::unexpected(std::string(row.error)));
    EXPECT_TRUE(desk.keys.events().empty()) << row.error;  // no paste fallback
  }
}

// The real process runner with the PowerShell stand-in as a child.
class WordStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_program_ = platform::powershell_program();
    platform::set_powershell_program(test::powershell_stand_in());
  }
  void TearDown() override {
    platform::set_powershell_program(saved_program_);
    ::unsetenv("QUILLO_STAND_IN_PLAN");
  }
  // The child inherits the variable and finds its plan through it, so a plan has to be set before
  // the call that starts the child. The final 1 lets a test overwrite its earlier plan.
  void plan(nlohmann::json p) { ::setenv("QUILLO_STAND_IN_PLAN", stand_in_.write(std::move(p)).c_str(), 1); }

  test::StandInPlan stand_in_{"word-replace"};
  platform::fake::FakeClipboard clipboard_;
  platform::fake::FakeKeySimulator keys_;
  platform::fake::ManualClock clock_;
  Injector injector_{clipboard_, keys_, clock_, platform::posix::make_process_runner()};

 private:
  std::filesystem::path saved_program_;
};

TEST_F(WordStandIn, ChildSeesTheTextInItsEnvironmentOnly) {
  // Exit code 1 is deliberate: a failed run puts the child's output into the error, which is how
  // the test gets to see the value the child found in its environment.
  plan({{"echo_env", {"QUILLO_WORD_TEXT"}}, {"exit_code", 1}});
  EXPECT_EQ(injector_.replace_word_selection("hello Word", "winword"),
            std::unexpected(std::string("Word automation failed: QUILLO_WORD_TEXT=hello Word")));
  const nlohmann::json record = stand_in_.record();
  ASSERT_TRUE(record.is_object());
  ASSERT_EQ(record["args"].size(), 6u);
  for (const auto& arg : record["args"])
    EXPECT_EQ(arg.get<std::string>().find("hello Word"), std::string::npos);
  EXPECT_EQ(record["stdin"], "");
}

TEST_F(WordStandIn, ExitCodesAndHang) {
  plan({{"stderr", "  Word is not running \n"}, {"exit_code", 1}});
  EXPECT_EQ(injector_.replace_word_selection("t", "winword"),
            std::unexpected(std::string("Word automation failed: Word is not running")));
  plan({{"stdout", "x"}, {"exit_code", 1}});
  EXPECT_EQ(injector_.replace_word_selection("t", "winword"),
            std::unexpected(std::string("Word automation failed: x")));
  plan({{"exit_code", 0}});
  EXPECT_TRUE(injector_.replace_word_selection("t", "winword").has_value());

  // A hanging PowerShell is killed at the limit (shortened here; 10 s in the program).
  injector_.set_word_automation_limit(300ms);
  plan({{"sleep_ms", 60'000}});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(injector_.replace_word_selection("t", "winword"),
            std::unexpected(std::string("Word automation failed: timed out after 0.3 s")));
  // The child would sleep for 60 s, so returning in under 30 shows it was not waited for. The wide
  // margin over 0.3 s allows for slow machines.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

}  // namespace
}  // namespace quillo::injection

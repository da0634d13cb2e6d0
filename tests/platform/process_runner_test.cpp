// The POSIX process runner, run against real child processes (the PowerShell stand-in).
#include "platform/posix/process_runner.hpp"

#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/posix/own_environment.hpp"
#include "support/stand_in_plan.hpp"

namespace quillo::platform {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// GoogleTest builds a new fixture object for each test, so no two tests share a runner_. They
// reach it as Processes, through run() alone.
class ProcessRunnerTest : public ::testing::Test {
 protected:
  // The child learns where its plan lies from this variable, so a test that needs more variables
  // appends to r.environment. Assigning a new list there would drop the plan's path.
  ProcessRequest request(const test::StandInPlan& plan) const {
    ProcessRequest r;
    r.program = test::powershell_stand_in().string();
    r.environment = {{"QUILLO_STAND_IN_PLAN", plan.plan_path().string()}};
    return r;
  }
  std::shared_ptr<Processes> runner_ = posix::make_process_runner();
};

TEST_F(ProcessRunnerTest, ArgumentsReachTheChildVerbatimWithClosedInputAndBothOutputsCollected) {
  test::StandInPlan plan("args");
  // A nonzero exit code is a result, not an error: run() must still return a value that carries
  // the 3. The two texts differ, so swapped or merged streams would show.
  plan.write({{"stdout", "out text"}, {"stderr", "err text"}, {"exit_code", 3}});
  auto r = request(plan);
  // Nothing here may be interpreted by a shell.
  r.args = {"-Command", "Write-Output 'a b'; $(rm -rf /)", "", "two  spaces", "\"quoted\"", "*"};

  const auto result = runner_->run(r);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->exit_code, 3);
  EXPECT_EQ(result->stdout_text, "out text");
  EXPECT_EQ(result->stderr_text, "err text");
  EXPECT_FALSE(result->timed_out);
  const json record = plan.record();
  // The whole array is compared, so number and order count too: dropping the empty third argument
  // would leave five entries instead of six.
  EXPECT_EQ(record["args"], json(r.args));
  EXPECT_EQ(record["stdin"], "");  // closed input reads as end of file at once
}

TEST_F(ProcessRunnerTest, EnvironmentIsInheritedWithTheRequestsVariablesOnTop) {
  test::StandInPlan plan("env");
  plan.write({{"echo_env", {"QUILLO_WORD_TEXT", "QUILLO_RUNNER_INHERITED", "QUILLO_RUNNER_REPLACED"}}});
  ::setenv("QUILLO_RUNNER_INHERITED", "kept", 1);
  ::setenv("QUILLO_RUNNER_REPLACED", "old", 1);
  auto r = request(plan);
  r.environment.emplace_back("QUILLO_WORD_TEXT", "line one\nline \"two\" = 2");
  // The name now has two values, "old" in this process and "new" in the request. The child must
  // see the request's.
  r.environment.emplace_back("QUILLO_RUNNER_REPLACED", "new");

  const auto result = runner_->run(r);
  ::unsetenv("QUILLO_RUNNER_INHERITED");
  ::unsetenv("QUILLO_RUNNER_REPLACED");
  // Both variables are removed before this check, because a failed ASSERT returns from the test at
  // once and would leave them set for later tests in the same process.
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->stdout_text,
            "QUILLO_WORD_TEXT=line one\nline \"two\" = 2\n"
            "QUILLO_RUNNER_INHERITED=kept\n"
            "QUILLO_RUNNER_REPLACED=new\n");
}

TEST_F(ProcessRunnerTest, VariablesTheProgramSetForItselfStayOutOfTheChildsEnvironment) {
  test::StandInPlan plan("own-env");
  plan.write({{"echo_env", {"QUILLO_RUNNER_OWN", "QUILLO_RUNNER_USERS"}}});
  ::setenv("QUILLO_RUNNER_USERS", "the user's", 1);
  posix::set_own_environment("QUILLO_RUNNER_OWN", "engine");
  // This name already has a value, so the call leaves it alone and the child still gets it.
  // QUILLO_RUNNER_OWN had none, so it reads "engine" in this process but is unset in the child.
  posix::set_own_environment("QUILLO_RUNNER_USERS", "engine");
  // The program runs with its own value; a value the user gave stands.
  EXPECT_STREQ(std::getenv("QUILLO_RUNNER_OWN"), "engine");
  EXPECT_STREQ(std::getenv("QUILLO_RUNNER_USERS"), "the user's");

  const auto result = runner_->run(request(plan));
  ::unsetenv("QUILLO_RUNNER_OWN");
  ::unsetenv("QUILLO_RUNNER_USERS");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->stdout_text, "QUILLO_RUNNER_OWN unset\nQUILLO_RUNNER_USERS=the user's\n");
}

TEST_F(ProcessRunnerTest, InputTextAndLargeOutputsFlowWithoutDeadlock) {
  test::StandInPlan plan("large");
  // Both outputs well beyond a pipe's buffer, so a runner that reads one after the other stalls.
  const std::string big_out(300'000, 'o');
  const std::string big_err(200'000, 'e');
  // The input is also larger than the 65,536 bytes a Linux pipe holds by default, so writing it
  // blocks until the child reads. The runner has to feed it while it drains both outputs.
  const std::string input(150'000, 'i');
  plan.write({{"stdout", big_out}, {"stderr", big_err}});
  auto r = request(plan);
  r.stdin_text = input;
  r.timeout = 60s;

  const auto result = runner_->run(r);
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(result->timed_out);
  EXPECT_EQ(result->stdout_text.size(), big_out.size());
  EXPECT_EQ(result->stderr_text.size(), big_err.size());
  EXPECT_EQ(plan.record()["stdin"].get<std::string>().size(), input.size());
}

TEST_F(ProcessRunnerTest, TimeOutKillsTheChild) {
  test::StandInPlan plan("sleep");
  plan.write({{"sleep_ms", 10'000}, {"stdout", "too late"}}, false);
  auto r = request(plan);
  r.timeout = 300ms;

  const auto started = std::chrono::steady_clock::now();
  const auto result = runner_->run(r);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // Running out of time is reported inside a result, with timed_out set and -1 in place of an exit
  // code, not as an error.
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->timed_out);
  EXPECT_EQ(result->exit_code, -1);
  EXPECT_EQ(result->stdout_text, "");
  EXPECT_LT(elapsed, 8s);  // far below the child's 10 s
}

TEST_F(ProcessRunnerTest, RequestsThatCannotRunAreErrors) {
  struct Case {
    const char* name;
    ProcessRequest request;
  };
  // Where the argument or variable is at fault the program is /bin/true, so a missing program
  // cannot explain the error. The length 3 keeps the NUL in the string: without it the text would
  // end at "a" and be a valid argument.
  const Case cases[] = {
      {"missing program", {.program = "/nonexistent/powershell.exe"}},
      {"empty program", {.program = ""}},
      {"name not on the search path", {.program = "quillo-no-such-program"}},
      {"NUL inside an argument", {.program = "/bin/true", .args = {std::string("a\0b", 3)}}},
      {"variable name with '='", {.program = "/bin/true", .environment = {{"A=B", "x"}}}},
      {"empty variable name", {.program = "/bin/true", .environment = {{"", "x"}}}},
  };
  for (const auto& c : cases) {
    const auto result = runner_->run(c.request);
    EXPECT_FALSE(result) << c.name;
    // error() may be read only when there is no value, and EXPECT_FALSE does not stop the loop, so
    // the remaining cases still run.
    if (!result) {
      EXPECT_FALSE(result.error().empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace quillo::platform

// A later start's "--invoke" reaches the running instance's command dispatcher, as a page's call.
#include "app/forwarded_command.hpp"

#include <gtest/gtest.h>

#include "app/app_fixture.hpp"
#include "log/log.hpp"
#include "platform/fake/fake_shell.hpp"

namespace quillo::app {
namespace {

class ForwardedCommandTest : public test::AppStateTest {};

TEST_F(ForwardedCommandTest, ALaterStartRunsTheCommandAndLogsOnlyTheOutcome) {
  struct Seen {
    std::string command;
    std::string arguments;
    std::string label;
  };
  std::vector<Seen> seen;
  const platform::InvokeHandler dispatcher = [&seen](platform::InvokeCall& call) {
    if (call.command == "unknown") return false;
    seen.push_back(
        {call.command, json::dump_compact(std::get<json::OrderedJson>(call.payload)), call.window_label});
    if (call.command == "failing") {
      call.responder.respond(std::unexpected(std::string("No microphone")));
    } else if (call.command == "auth_request") {
      call.responder.respond(std::unexpected(std::string("wrong password secret-value")));
    } else {
      call.responder.respond(json::OrderedJson("secret-value"));
    }
    return true;
  };
  auto [sender, receiver] = runtime::channel<dictation::InjectionRequest>(1);
  SetupInputs inputs{"en",
                     std::make_shared<runtime::Receiver<dictation::InjectionRequest>>(std::move(receiver)),
                     false, true, true};
  auto builder = make_shell_builder(nullptr, make_state(), dispatcher, inputs);
  auto shell = platform::fake::FakeShell::build(builder.take(), generate_context());
  ASSERT_TRUE(shell.has_value()) << shell.error();

  struct Case {
    std::vector<std::string> args;
    std::size_t calls;  // the dispatcher's calls so far
    std::string line;   // logged for this start
    std::string error;  // the error the later start is told, when it says more than the line
  };
  const Case cases[] = {
      {{"quillovoice", "--invoke", "start_dictation"}, 1, "--invoke start_dictation: done"},
      {{"quillovoice", "--invoke", "set_jwt", R"({"token":"t"})"}, 2, "--invoke set_jwt: done"},
      {{"quillovoice", "--invoke", "failing"}, 3, "--invoke failing failed: No microphone"},
      // A sign-in call's error repeats the web service's words: only the later start gets them.
      {{"quillovoice", "--invoke", "auth_request"},
       4,
       "--invoke auth_request failed",
       "--invoke auth_request failed: wrong password secret-value"},
      {{"quillovoice", "--invoke", "unknown"},
       4,
       "--invoke unknown failed: " + platform::command_not_found_error("unknown")},
      {{"quillovoice", "--invoke", "set_jwt", "[1]"},
       4,
       "--invoke set_jwt: the arguments are not a JSON object"},
      {{"quillovoice", "--invoke", "set_jwt", "{"},
       4,
       "--invoke set_jwt: the arguments are not a JSON object"},
      {{"quillovoice", "--invoke", "save_activity_history",
        R"({"entries":)" + std::string(30'000, '[') + std::string(30'000, ']') + "}"},
       4,
       "--invoke save_activity_history: the arguments are not a JSON object"},
      {{"quillovoice", "--invoke"}, 4, "--invoke: no command named"},
      {{"quillovoice", "--flag"}, 4, "Single instance: 2 args received"},
  };
  for (const Case& c : cases) {
    log::Capture logged;
    std::vector<std::string> answers;
    (*shell)->second_instance(c.args, "/", [&answers](std::string_view text) { answers.emplace_back(text); });
    EXPECT_EQ(seen.size(), c.calls) << c.line;
    EXPECT_EQ(logged.count(c.line), 1u) << c.line;
    EXPECT_EQ(logged.count_containing("secret-value"), 0u);  // answers are never logged
    // The later start is told the outcome as the log words it, never the command's value.
    const bool invoked = c.args.size() > 1 && c.args[1] == "--invoke";
    const std::string told =
        !invoked ? ""
        : c.line.ends_with(": done")
            ? R"({"done":true})"
            : json::dump_compact(json::OrderedJson{{"error", c.error.empty() ? c.line : c.error}});
    EXPECT_EQ(answers, invoked ? std::vector<std::string>{told} : std::vector<std::string>{}) << c.line;
  }
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].arguments, "{}");
  EXPECT_EQ(seen[0].label, "main");
  EXPECT_EQ(seen[1].arguments, R"({"token":"t"})");

  // A command name that would forge a second line is logged on one.
  log::Capture logged;
  (*shell)->second_instance(
      {"quillovoice", "--invoke", "x\n[2026-01-01][00:00:00.000][quillovoice_lib][info] forged"}, "/",
      [](std::string_view) {});
  EXPECT_EQ(logged.count_containing("\n"), 0u);
  EXPECT_EQ(
      logged.count_containing("--invoke x\\n[2026-01-01][00:00:00.000][quillovoice_lib][info] forged: done"),
      1u);
}

}  // namespace
}  // namespace quillo::app

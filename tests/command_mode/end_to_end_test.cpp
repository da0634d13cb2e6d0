// One whole Vaver Avor against the loopback web-service and speech doubles, on the real clock:
// the event order, the token body, the instruction from the turns, the request and the result.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <algorithm>
#include <thread>

#include "app/app_state.hpp"
#include "command_fixture.hpp"
#include "log/log.hpp"
#include "platform/fake/scripted_audio.hpp"
#include "support/eventually.hpp"
#include "support/speech_double.hpp"
#include "support/web_double.hpp"

namespace quillo::command_mode::test {
namespace {

using namespace std::chrono_literals;
using quillo::test::Answer;
using quillo::test::SpeechDouble;
using quillo::test::SpeechScript;
using quillo::test::WebDouble;

// A bool is formatted as true or false, which is valid JSON as it stands. The text isn't escaped,
// so it must hold no quotes or backslashes.
std::string turn(std::string_view text, bool end, bool formatted) {
  return fmt::format(R"({{"type":"Turn","end_of_turn":{},"turn_is_formatted":{},"transcript":"{}"}})", end,
                     formatted, text);
}

// Adds a scripted microphone and a signed-in account to the command fixture, and swaps its virtual
// clock for the real one, because the doubles answer over real sockets.
class CommandEndToEnd : public CommandTest {
 public:
  // Must happen before SetUp: use_api gives the shell a pointer to the run time that doesn't own
  // it, so a later swap would leave the shell pointing at a destroyed one.
  CommandEndToEnd() { rt = std::make_shared<runtime::Runtime>(); }
  void SetUp() override {
    CommandTest::SetUp();
    platform::fake::ScriptedDevice mic;
    mic.name = "Desk Mic";
    mic.configs = {platform::InputConfigRange{1, 16000, 16000, platform::SampleFormat::i16}};
    host->set_default_input(host->add_device(mic));
    platform::set_audio_host(host);
    // Signs in the state made by the base SetUp. A test that calls use_api gets a new state and
    // has to pass the token again.
    state->account.replace_jwt(std::string("jwt-e2e"), app::SpeechTokenCache::keep);
  }
  void TearDown() override {
    // The audio host is global, so it is cleared here or the next test would still see this one.
    platform::set_audio_host(nullptr);
    CommandTest::TearDown();
  }
  // Looks for an exact "name payload" line in everything the current shell has sent, so an event
  // that came before the call counts as well.
  bool wait_for(const std::string& line, std::chrono::seconds limit = 20s) {
    return quillo::test::eventually([&] { return std::ranges::count(events(), line) > 0; }, limit);
  }
  std::shared_ptr<platform::fake::ScriptedAudioHost> host =
      std::make_shared<platform::fake::ScriptedAudioHost>();
};

TEST_F(CommandEndToEnd, SelectionInstructionRequestAndResult) {
  SpeechDouble speech;
  // The empty partial must cause no event, and the unformatted "make it" must give way to its
  // formatted version. That leaves one partial and two instructions in the expected order below.
  speech.set_script(SpeechScript()
                        .send_text(turn("", false, false))
                        .send_text(turn("make", false, false))
                        .send_text(turn("make it", true, false))
                        .send_text(turn("Make it formal.", true, true))
                        .send_text(turn("Thanks.", true, true))
                        .wait_for_text("Terminate")
                        .close(1000));
  WebDouble web;
  web.script("POST", "/stt/token", Answer::json(200, token_answer(speech.url(), "t")));
  web.script("POST", "/command", Answer::json(200, R"({"result":"X"})"));
  use_api(web.base_url(), "jwt-e2e");

  CommandServices services = recording_services();
  // The selection stands on a line of its own; the text around it must reach the request as
  // context without the line breaks.
  services.read_field_text = [] { return std::optional<std::string>("line before\n  sel \nline after"); };
  set_command_services(services);
  desk.selections = {std::string("  sel ")};
  log::Capture logs;

  EXPECT_EQ(rt->block_on(start_command_mode(app())), (std::expected<void, std::string>{}));
  // Stopping only after the second turn has arrived makes sure that both are part of the
  // instruction.
  ASSERT_TRUE(wait_for("command-instruction \"Thanks.\""));
  stop_command_recording(app());
  ASSERT_TRUE(wait_for("command-state \"idle\""));

  const auto tokens = web.requests("POST", "/stt/token");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].body, R"({"language":"en","mode":"command"})");
  const auto commands = web.requests("POST", "/command");
  ASSERT_EQ(commands.size(), 1u);
  // The two turns are joined with a space, and the selected text is sent with its outer spaces.
  EXPECT_EQ(
      commands[0].body,
      R"({"text":"  sel ","instruction":"Make it formal. Thanks.","beforeContext":"line before","afterContext":"line after"})");
  // The service's "X" gets back the white space around the selection: two spaces before and one
  // after.
  EXPECT_EQ(replaced, std::vector<std::string>{"  X "});
  EXPECT_EQ(state->dictation.last_result(), "  X ");

  std::vector<std::string> order;
  for (const auto& e : events()) {
    // The number of level events depends on timing, so they are left out of the comparison.
    if (e.starts_with("audio-level")) continue;
    // Only the name is kept, so the order check doesn't depend on the payload.
    if (e.starts_with("command-result")) {
      order.push_back("command-result");
      continue;
    }
    order.push_back(e);
  }
  const std::vector<std::string> expected = {
      "command-state \"copying\"",
      "command-selection {\"selectedText\":\"  sel \"}",
      "command-state \"recording\"",
      "effective-mic {\"name\":\"Desk Mic\",\"mic_type\":\"other\",\"overridden\":false}",
      "command-partial \"make\"",
      "command-instruction \"Make it formal.\"",
      "command-instruction \"Thanks.\"",
      "command-state \"processing\"",
      "command-result",
      "command-state \"idle\""};
  EXPECT_EQ(order, expected);
  EXPECT_EQ(desk.start_cues.load(), 1);
  EXPECT_EQ(desk.stop_cues.load(), 1);
  EXPECT_EQ(logs.count_containing("jwt-e2e"), 0u);  // the access token never reaches the log
}

TEST_F(CommandEndToEnd, FailuresEndInIdleWithTheClipboardBack) {
  struct Row {
    const char* name;
    // An empty answer means a normal token: it has to contain the speech double's URL, which isn't
    // known until the loop has created that double.
    Answer token;
    Answer command;
    bool speak;
    std::expected<void, std::string> started;
    // Its last entry is also what the test waits for. When nothing was said the error comes after
    // idle, so waiting for idle there would be too early.
    std::vector<std::string> tail;  // the last events
  };
  const std::string idle = "command-state \"idle\"";
  const Row rows[] = {
      {"token refused",
       Answer::json(401, R"({"error":"Token expired"})"),
       Answer::json(200, R"({"result":"X"})"),
       true,
       std::unexpected(std::string("Token expired")),
       {idle}},
      {"bad gateway",
       Answer{},
       Answer::text(502, "<html>bad</html>"),
       true,
       {},
       {"command-state \"processing\"", "command-error \"HTTP 502 Bad Gateway\"", idle}},
      {"nothing said",
       Answer{},
       Answer::json(200, R"({"result":"X"})"),
       false,
       {},
       {idle, "command-error \"No instruction heard\""}},
  };
  for (const Row& row : rows) {
    SpeechDouble speech;
    SpeechScript script;
    if (row.speak) script.send_text(turn("Shorter.", true, true));
    speech.set_script(script.wait_for_text("Terminate").close(1000));
    WebDouble web;
    Answer token = row.token;
    if (token.body.empty()) token = Answer::json(200, token_answer(speech.url(), "t"));
    web.script("POST", "/stt/token", token);
    web.script("POST", "/command", row.command);
    // Each row gets a new state and shell, so events of earlier rows can't satisfy a wait. The
    // desk is shared, which is why its selection and clipboard are set again below.
    use_api(web.base_url(), "jwt-e2e");
    desk.selections = {std::string("sel")};
    desk.clipboard->copy_text("user text");

    EXPECT_EQ(rt->block_on(start_command_mode(app())), row.started) << row.name;
    // A refused token means that recording never began, so there is nothing to stop or wait for.
    if (row.started) {
      if (row.speak) {
        ASSERT_TRUE(wait_for("command-instruction \"Shorter.\"")) << row.name;
      }
      stop_command_recording(app());
      ASSERT_TRUE(wait_for(row.tail.back())) << row.name;
    }
    std::vector<std::string> got;
    for (const auto& e : events()) {
      if (!e.starts_with("audio-level")) got.push_back(e);
    }
    // Guards the subtraction below, which would step before the first event if fewer had been sent
    // than the row lists.
    ASSERT_GE(got.size(), row.tail.size()) << row.name;
    EXPECT_EQ(std::vector<std::string>(got.end() - static_cast<std::ptrdiff_t>(row.tail.size()), got.end()),
              row.tail)
        << row.name;
    // A request is due only when the start succeeded and something was said: 0, 1 and 0 for the
    // three rows.
    EXPECT_EQ(web.requests("POST", "/command").size(), row.speak && row.started ? 1u : 0u) << row.name;
    EXPECT_EQ(state->command.command_state(), CommandState::idle) << row.name;
    // Put back at once or 100 ms after the end, on the run time's real clock: wait for it.
    EXPECT_TRUE(quillo::test::eventually([&] { return desk.clipboard->text() == "user text"; }))
        << row.name << ": " << desk.clipboard->text().value_or("(empty)");
  }
}

}  // namespace
}  // namespace quillo::command_mode::test

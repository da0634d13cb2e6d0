// The Vaver Avor start's guards and early ends, the white-space rules of the answer, the context
// and body of the request, and the request's answers against the web-service double.
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "command_fixture.hpp"
#include "log/log.hpp"
#include "platform/fake/scripted_audio.hpp"
#include "platform/shell.hpp"
#include "support/dictation_fixture.hpp"
#include "support/web_double.hpp"
#include "tray/tray_anim.hpp"

namespace quillo::command_mode::test {
namespace {

using namespace std::chrono_literals;
using quillo::test::Answer;
using quillo::test::WebDouble;

// Leading and trailing white space are taken from the selection separately, each only where the
// answer has none of its own. The process name chooses between Word's rules and the general ones.
TEST(PreserveSelectionWhitespace, CarriesTheSelectionsWhiteSpaceOver) {
  struct Row {
    const char* selected;
    const char* result;
    std::optional<std::string> process;
    const char* expected;
  };
  // In Word the answer's outer line breaks go first: "X\r\n" becomes "X", which then takes two
  // spaces in front and one behind from "  sel ". Outside Word the "\n" of "X\n" stays and counts
  // as the answer's own trailing white space.
  const Row rows[] = {
      {"  sel ", "X", std::nullopt, "  X "},
      {"  sel ", "X", "notepad", "  X "},
      {"  sel ", "X\r\n", "winword", "  X "},
      {"sel\r", "X\r\n", "winword", "X"},               // Word's paragraph mark is no trailing white space
      {"  sel\r", "X", "winword", "  X"},               // ... and the answer gets nothing appended
      {" sel ", " X", std::nullopt, " X "},             // the answer's own leading space wins
      {" sel ", "X\n", std::nullopt, " X\n"},           // ... and its own trailing one
      {"  sel ", "", std::nullopt, ""},                 // an empty answer stays empty
      {"", "X", std::nullopt, "X"},                     //
      {"   ", "X", std::nullopt, "X"},                  // all white space: the answer unchanged
      {"   ", "\r\nX\r\n", "winword", "X"},             // ... in Word without its line breaks
      {"\xC2\xA0sel", "X", std::nullopt, "\xC2\xA0X"},  // any Unicode white space outside Word
      {"\xC2\xA0sel", "X", "winword", "X"},             // only tab and space in Word
      {"\tsel", "X", "winword", "\tX"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(preserve_selection_whitespace(row.selected, row.result, row.process), row.expected)
        << "selected=" << row.selected << " result=" << row.result;
  }
}

// The selection is looked up in the text of the whole field, and what stands around it becomes the
// context. The text sent is the selection exactly as given, with its spaces.
TEST(CommandRequestBody, ContextLinesAroundTheSelection) {
  struct Row {
    std::optional<std::string> field;
    const char* selected;
    const char* body;
  };
  // In the second row the field has "\r\n" and the selection "\n", and they still match. In the
  // fifth " word " is not in the field as it stands, but "word" is, giving "a" before and "b"
  // after. A side with no context is left out of the body, not sent as null or as an empty string.
  const Row rows[] = {
      {"line before\n  sel \nline after", "  sel ",
       R"({"text":"  sel ","instruction":"fix","beforeContext":"line before","afterContext":"line after"})"},
      {"one\r\ntwo and\r\nthree\r\nfour", "two and\nthree",
       R"({"text":"two and\nthree","instruction":"fix","beforeContext":"one","afterContext":"four"})"},
      {"sel at start\nnext", "sel at start",
       R"({"text":"sel at start","instruction":"fix","afterContext":"next"})"},
      {"prev\nsel at end", "sel at end",
       R"({"text":"sel at end","instruction":"fix","beforeContext":"prev"})"},
      {"a\nword b", " word ",
       R"({"text":" word ","instruction":"fix","beforeContext":"a","afterContext":"b"})"},
      {"nothing here", "missing", R"({"text":"missing","instruction":"fix"})"},
      {std::nullopt, "sel", R"({"text":"sel","instruction":"fix"})"},
      {"  \n ", "sel", R"({"text":"sel","instruction":"fix"})"},
  };
  for (const Row& row : rows) {
    const auto context = selection_context(row.field, row.selected);
    // Comparing the serialised text also fixes the order of the keys, which a comparison of JSON
    // values might not.
    EXPECT_EQ(json::dump_compact(command_request_body(row.selected, "fix", context)), row.body)
        << row.selected;
  }
  // 600 bytes each side at most.
  const std::string long_line(700, 'x');
  // 700 bytes stand on each side of "sel", so both sides are over the limit and each is cut by
  // itself: 600 before and 600 after, not 600 in total.
  const auto context = selection_context(long_line + "\nsel\n" + long_line, "sel");
  EXPECT_EQ(context.before->size(), 600u);
  EXPECT_EQ(context.after->size(), 600u);
}

// Every failure comes back as a string in the error side, whether the service refused, sent
// something unreadable or could not be reached.
TEST(RequestCommand, AnswersAndFailures) {
  struct Row {
    const char* name;
    Answer answer;
    std::expected<std::string, std::string> expected;
  };
  // A string in "error" becomes the message. Where there is none, as with an HTML page or the
  // number 5, the status line takes its place. Other members next to "result" are ignored.
  const Row rows[] = {
      {"result", Answer::json(200, R"({"result":"X","other":1})"), std::string("X")},
      {"service error", Answer::json(401, R"({"error":"Token expired"})"),
       std::unexpected(std::string("Token expired"))},
      {"html", Answer::text(502, "<html>bad</html>"), std::unexpected(std::string("HTTP 502 Bad Gateway"))},
      {"blank error", Answer::json(500, R"({"error":5})"),
       std::unexpected(std::string("HTTP 500 Internal Server Error"))},
  };
  runtime::Runtime rt;
  for (const Row& row : rows) {
    // A new double for each row starts with an empty request list, so the count of one below
    // belongs to this row alone.
    WebDouble web;
    web.script("POST", "/command", row.answer);
    // An empty context gives a body with just the text and the instruction.
    const json::OrderedJson body = command_request_body("sel", "fix it", {});
    auto got = rt.block_on(request_command(web.base_url(), "jwt-1", body));
    EXPECT_EQ(got, row.expected) << row.name;
    const auto seen = web.requests("POST", "/command");
    // One request even for the 500 and 502 answers: a failure is reported and not tried again.
    ASSERT_EQ(seen.size(), 1u) << row.name;
    EXPECT_EQ(seen[0].body, R"({"text":"sel","instruction":"fix it"})");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer jwt-1");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  }
  {
    WebDouble web;
    // With status 200 the body has to be JSON, so plain text is a parse failure here, while the
    // HTML row above is reported by its status.
    web.script("POST", "/command", Answer::text(200, "oops"));
    auto got = rt.block_on(request_command(web.base_url(), "j", command_request_body("s", "i", {})));
    ASSERT_FALSE(got);
    // Only the prefix is compared, as the rest comes from the error's source and may be worded
    // differently.
    EXPECT_TRUE(got.error().starts_with("Command response parse failed: ")) << got.error();
  }
  {
    // The double must be destroyed before the request is made. Its address then has no listener,
    // and the connection itself fails.
    std::string closed;
    {
      WebDouble gone;
      closed = gone.base_url();
    }
    auto got = rt.block_on(request_command(closed, "j", command_request_body("s", "i", {})));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("Command request failed: ")) << got.error();
  }
}

// A signed-in user and a simulated audio host, so that a start passes the guards unless a test
// arranges otherwise. No microphone is set up, so an accepted start ends when the capture opens.
class CommandStartTest : public CommandTest {
 public:
  // The base class comes first, because the state used below belongs to it.
  void SetUp() override {
    CommandTest::SetUp();
    platform::set_audio_host(host);
    state->account.replace_jwt(std::string("jwt"), app::SpeechTokenCache::keep);
  }
  // The reverse of SetUp: the global audio host is removed before the base class takes its own
  // parts down.
  void TearDown() override {
    platform::set_audio_host(nullptr);
    CommandTest::TearDown();
  }
  // Blocks until the start has finished, so a test can look at the state and the events straight
  // afterwards.
  std::expected<void, std::string> start(StartOptions options = {}) {
    return rt->block_on(start_command_mode(app(), options));
  }
  std::shared_ptr<platform::fake::ScriptedAudioHost> host =
      std::make_shared<platform::fake::ScriptedAudioHost>();
};

// A refused start must leave a running session as it is: same state, same session number, its stop
// signal still in place and not raised, no event sent and no selection read.
TEST_F(CommandStartTest, GuardsRefuseWithoutChangingAnything) {
  struct Row {
    const char* error;
    std::function<void(CommandStartTest&)> arrange;
  };
  const Row rows[] = {
      {"Update in progress — please wait", [](auto& t) { t.state->update.mark_in_progress(); }},
      {"Stop microphone check before starting Vaver Avor.",
       [](auto& t) { (void)t.state->captures.begin_mic_check(); }},
      {"Vaver Avor is already active",
       [](auto& t) { quillo::test::command_fixture(*t.state).command_state.set(CommandState::processing); }},
      {"Not authenticated",
       [](auto& t) { t.state->account.replace_jwt(std::nullopt, app::SpeechTokenCache::keep); }},
      {"Cannot use Vaver Avor while dictating",
       [](auto& t) {
         quillo::test::dictation_fixture(*t.state).dictation_state.set(
             dictation::DictationState::recording("d"));
       }},
  };
  // All conditions are put back before each row, so exactly one guard applies and a row cannot
  // pass because of what the row before it left behind.
  for (const Row& row : rows) {
    state->update.clear_in_progress();
    state->captures.end_mic_check(*rt);
    quillo::test::command_fixture(*state).command_state.set(CommandState::idle);
    quillo::test::dictation_fixture(*state).dictation_state.set(dictation::DictationState::idle());
    state->account.replace_jwt(std::string("jwt"), app::SpeechTokenCache::keep);
    // Plays the part of an earlier session's stop signal. A start that got past the guards would
    // replace it, and the receiver would show if it had been raised.
    auto [tx, rx] = runtime::stop_signal();
    quillo::test::command_fixture(*state).command_stop.set(std::move(tx));
    // Any value works as long as it is known: a start that claimed a session would make it 6.
    quillo::test::command_fixture(*state).command_session_seq.store(5);
    shell->clear_records();
    row.arrange(*this);
    // Read after arrange, because one row sets the state to processing itself.
    const CommandState before = state->command.command_state();

    EXPECT_EQ(start(), std::unexpected(std::string(row.error)));
    EXPECT_EQ(state->command.command_state(), before) << row.error;
    EXPECT_EQ(state->command.command_session_seq(), 5u) << row.error;
    EXPECT_TRUE(state->command.has_command_stop()) << row.error;
    EXPECT_FALSE(rx.raised()) << row.error;
    EXPECT_TRUE(events().empty()) << row.error;
    EXPECT_EQ(desk.selection_reads, 0u) << row.error;
  }
}

// Each start here passes the guards, claims a session and then ends without recording. Whatever
// the reason, it must finish idle, with no stop signal left and the user's clipboard intact.
TEST_F(CommandStartTest, EarlyEndsOfTheStart) {
  struct Row {
    const char* name;
    std::string selection;
    bool hotkey_up;
    std::expected<void, std::string> result;
    std::vector<std::string> events;
  };
  const std::string copying = "command-state \"copying\"", idle = "command-state \"idle\"";
  const std::string emoji = "\xF0\x9F\x98\x80";
  std::string emojis;
  // The limit counts UTF-16 units. An emoji outside the basic plane takes two, so 5001 of them
  // make 10,002 and are refused, though they are only 5001 characters.
  for (int i = 0; i < 5001; ++i) emojis += emoji;
  const std::string too_long = "command-error \"Selected text too long — 10,000 character limit\"";
  // Only the first and last rows return an error. A released hotkey is a normal end, and a
  // selection that is too long is reported through its own event after the idle one, while the
  // call itself succeeds.
  const Row rows[] = {
      {"nothing selected", "", false, std::unexpected(std::string("No text selected")), {copying, idle}},
      {"hotkey already up", "sel", true, {}, {copying, idle}},
      {"10,001 units", std::string(10001, 'a'), false, {}, {copying, idle, too_long}},
      {"5,001 emoji", emojis, false, {}, {copying, idle, too_long}},
      // Accepted; this desk has no microphone, so the capture's error ends it.
      {"10,000 units",
       std::string(10000, 'a'),
       false,
       std::unexpected(std::string("No input device available")),
       {copying, "command-selection {\"selectedText\":\"" + std::string(10000, 'a') + "\"}",
        "command-state \"recording\"",
        "effective-mic {\"name\":\"\",\"mic_type\":\"other\",\"overridden\":false}", idle}},
  };
  for (const Row& row : rows) {
    shell->clear_records();
    desk.clipboard->copy_text("user text");
    desk.selections = {row.selection.empty() ? std::nullopt : std::optional(row.selection)};
    // With from_hotkey set, the start checks that the key is still held after the selection was
    // copied. The flag must be set for the other rows, or they would all end as the "hotkey
    // already up" row does.
    if (row.hotkey_up) {
      state->hotkeys.clear_pressed(hotkeys::HeldAction::command);
    } else {
      state->hotkeys.mark_pressed(hotkeys::HeldAction::command);
    }
    const std::uint64_t seq = state->command.command_session_seq();

    auto got = start(StartOptions{.from_hotkey = true});
    EXPECT_EQ(got, row.result) << row.name;
    EXPECT_EQ(events(), row.events) << row.name;
    EXPECT_EQ(state->command.command_state(), CommandState::idle) << row.name;
    EXPECT_FALSE(state->command.has_command_stop()) << row.name;
    // The number moves once for the claim and is not taken back when the start ends early, so it
    // is not used twice.
    EXPECT_EQ(state->command.command_session_seq(), seq + 1) << row.name;
    EXPECT_EQ(desk.clipboard->text(), "user text") << row.name;
    // The cue tells the user to speak, so it must stay silent even in the last row, where the
    // recording state was announced but the capture did not open.
    EXPECT_EQ(desk.start_cues.load(), 0) << row.name;
  }
}

// The arguments are taken by value, so the coroutine keeps the app and the level alive across its
// suspensions.
runtime::Task<void> run_level_task_for(platform::AppHandle app, std::shared_ptr<audio::AudioLevel> level,
                                       runtime::Duration how_long) {
  auto [stop_tx, stop_rx] = runtime::watch<bool>(false);
  auto task = app->runtime().spawn(command_level_task(app, std::move(stop_rx), level));
  co_await runtime::sleep_for(how_long);
  // The stop is only a request: the task still has to ease the bars back. Joining it afterwards
  // makes sure that all its work has been queued before the caller looks.
  stop_tx.send(true);
  (void)co_await task.join();
}

// 100 ms of virtual time hold three 33 ms ticks, each moving the tray bars; once stopped, the bars
// ease back and the idle picture is put back last.
TEST_F(CommandTest, LevelTaskTicksAndSettlesTheTrayIcon) {
  platform::TrayConfig tray;
  tray.id = "quillo-tray";
  // Needs to exist before the task runs, since the last check reads the picture from this tray.
  ASSERT_TRUE(shell->build_tray(std::move(tray)));
  // Set before the task starts, so all three ticks read the same level.
  state->captures.input_level()->store(0.5);
  rt->block_on(run_level_task_for(app(), state->captures.input_level(), std::chrono::milliseconds(100)));
  // Ticks at 33, 66 and 99 ms fit into 100 ms; a fourth would fall at 132.
  EXPECT_EQ(events(), (std::vector<std::string>(3, "audio-level 0.5")));
  // The task only queues the tray changes for the main thread. They happen in this call, which
  // therefore has to come before the check of the picture.
  EXPECT_GE(shell->run_main_thread_work(), 3u + 1u + 1u);  // three ticks, settling steps, the idle picture
  EXPECT_EQ(shell->tray()->icon.rgba, tray::render_tray_icon(tray::tray_idle_shape));
}

}  // namespace
}  // namespace quillo::command_mode::test

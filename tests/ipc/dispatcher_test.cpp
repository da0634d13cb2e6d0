/*
 * Sends commands by name through a headless shell and checks what comes back. A call goes from
 * invoke to the shell, then to the handler installed by IpcTest, which runs dispatch over the
 * table that table_ points at; there the arguments are read from the payload before the body runs.
 * The first tests use the program's own table, the later ones put a small local table in its place
 * to watch order and threads. ArgumentReaders tests the readers directly, without a shell.
 */
#include "ipc/dispatcher.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "app/startup.hpp"
#include "ipc/command_table.hpp"
#include "ipc_fixture.hpp"
#include "log/log.hpp"
#include "platform/fake/fake_shell.hpp"

namespace quillo::ipc {
namespace {

using json::OrderedJson;

// A payload that is not valid JSON throws here, in the test, and never reaches the dispatcher.
OrderedJson parse(std::string_view text) { return json::parse_strict_ordered(text).value(); }
Result error(std::string text) { return std::unexpected(std::move(text)); }

// A headless shell with the program's dispatcher and a shared state built as start-up builds it.
class DispatcherTest : public IpcTest {
 protected:
  // The base SetUp comes first because it creates state_, which build_shell then hands to the
  // shell.
  void SetUp() override {
    IpcTest::SetUp();
    build_shell();
  }

  Result invoke(std::string command, std::string_view payload) {
    return shell_->invoke(std::move(command), parse(payload));
  }
};

TEST_F(DispatcherTest, SettingsCommandsAreReachable) {
  EXPECT_EQ(invoke("get_language", "{}"), Result(OrderedJson("en")));
  // A setter without a result answers JSON null. The state lives as long as the test, so the
  // getter on the next line sees the change.
  EXPECT_EQ(invoke("set_language", R"({"language":"de"})"), Result(OrderedJson(nullptr)));
  EXPECT_EQ(invoke("get_language", "null"), Result(OrderedJson("de")));  // no arguments: any payload
  EXPECT_EQ(invoke("set_language", R"({"language":"EN"})"), error("Invalid language: EN"));
  EXPECT_EQ(invoke("get_context_awareness", "{}"), Result(OrderedJson(true)));
  EXPECT_EQ(invoke("get_speech_model", "{}"), Result(OrderedJson(nullptr)));
  EXPECT_EQ(invoke("set_speech_model", R"({"model":"m1"})"), Result(OrderedJson(nullptr)));
  EXPECT_EQ(invoke("get_speech_model", "{}"), Result(OrderedJson("m1")));
  for (const char* name : {"get_context_awareness", "set_context_awareness", "get_auto_update_on_launch",
                           "set_auto_update_on_launch", "get_language", "set_language", "get_stt_provider",
                           "set_stt_provider", "get_speech_model", "set_speech_model"}) {
    // Looks the command up in the table itself, because the flag does not show in an answer: a
    // synchronous command and a task return the same kind of Result.
    const Command* command = command_table().find(name);
    ASSERT_NE(command, nullptr) << name;
    EXPECT_FALSE(command->asynchronous) << name;
  }
}

TEST_F(DispatcherTest, VaverAvorCommandsAreReachable) {
  EXPECT_EQ(invoke("get_command_state", "{}"), Result(OrderedJson("idle")));
  // Stopping or aborting while nothing runs is a success and not an error, so a caller need not
  // ask for the state first.
  EXPECT_EQ(invoke("stop_command", "{}"), Result(OrderedJson(nullptr)));
  EXPECT_EQ(invoke("abort_command_processing", "{}"), Result(OrderedJson(nullptr)));
}

TEST_F(DispatcherTest, MistypedArgumentIsRefusedBeforeTheBodyRuns) {
  log::Capture capture;
  // The text "false" is not converted to a boolean. The setting starts as true, so a body that ran
  // with a converted value would show in the checks at the end.
  EXPECT_EQ(invoke("set_context_awareness", R"({"enabled":"false"})"),
            error(platform::invalid_argument_error("set_context_awareness", "enabled",
                                                   "invalid type: string \"false\", expected a boolean")));
  EXPECT_EQ(invoke("set_context_awareness", "{}"),
            error(platform::invalid_argument_error("set_context_awareness", "enabled",
                                                   "missing required key enabled")));
  EXPECT_TRUE(app::get_context_awareness(*state_));
  // No settings file and no log record: together with the unchanged value they show that the
  // refusal came before the body.
  EXPECT_FALSE(data_file_exists("settings.json"));
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(DispatcherTest, NullProviderClearsTheOverride) {
  ASSERT_EQ(invoke("set_stt_provider", R"({"provider":"assemblyai"})"), Result(OrderedJson(nullptr)));
  EXPECT_EQ(invoke("get_stt_provider", "{}"), Result(OrderedJson("assemblyai")));
  // Starts after the first call, so the record found below can come only from the call that passes
  // null.
  log::Capture capture;
  EXPECT_EQ(invoke("set_stt_provider", R"({"provider":null})"), Result(OrderedJson(nullptr)));
  EXPECT_EQ(invoke("get_stt_provider", "{}"), Result(OrderedJson(nullptr)));
  EXPECT_TRUE(capture.contains(log::Level::info, "STT provider override set to None"));
}

TEST_F(DispatcherTest, NamesMatchExactlyAndCaseSensitively) {
  // Near misses of a real name: a longer one, other case, a space at either end and a bare prefix.
  // The error repeats the name exactly as it was sent.
  for (const char* name :
       {"get_languages", "Get_Language", "GET_LANGUAGE", "get_language ", " get_language", "get"}) {
    EXPECT_EQ(invoke(name, "{}"), error(platform::command_not_found_error(name))) << name;
  }
}

TEST(ArgumentReaders, EachKindByItsRules) {
  const Payload bytes = std::vector<std::uint8_t>{1, 2};
  const Payload object = parse(R"({"s":"x","b":true,"n":null,"list":["a","b"],"mixed":["a",1],"i":-3,
                                   "f":3.5,"whole":3.0,"big":9223372036854775808,"max":9223372036854775807})");
  // Valid JSON, but not an object, so it has no keys. A required argument counts as missing in it
  // and an optional one as absent.
  const Payload array = parse("[1]");

  EXPECT_EQ(read_argument(object, Text{"s"}), "x");
  EXPECT_EQ(read_argument(object, Text{"n"}).error(), "invalid type: null, expected a string");
  EXPECT_EQ(read_argument(object, Text{"b"}).error(), "invalid type: boolean `true`, expected a string");
  EXPECT_EQ(read_argument(object, Text{"gone"}).error(), "missing required key gone");
  EXPECT_EQ(read_argument(array, Text{"s"}).error(), "missing required key s");
  // Raw bytes are refused with a message of their own, and also for optional arguments, where a
  // JSON payload without the key would give nullopt.
  EXPECT_EQ(read_argument(bytes, Text{"s"}).error(), "expected a JSON value, found raw bytes");

  EXPECT_EQ(read_argument(object, Bool{"b"}), true);
  EXPECT_FALSE(read_argument(object, Bool{"n"}).has_value());

  // For an optional argument null and a missing key mean the same, but a value of the wrong type
  // is still an error.
  EXPECT_EQ(read_argument(object, OptText{"n"}).value(), std::nullopt);
  EXPECT_EQ(read_argument(object, OptText{"gone"}).value(), std::nullopt);
  EXPECT_EQ(read_argument(array, OptText{"s"}).value(), std::nullopt);
  EXPECT_EQ(read_argument(object, OptText{"s"}).value(), "x");
  EXPECT_FALSE(read_argument(object, OptText{"b"}).has_value());
  EXPECT_FALSE(read_argument(bytes, OptText{"s"}).has_value());
  EXPECT_EQ(read_argument(object, OptBool{"gone"}).value(), std::nullopt);
  EXPECT_FALSE(read_argument(object, OptBool{"s"}).has_value());

  EXPECT_EQ(read_argument(object, TextList{"list"}), (std::vector<std::string>{"a", "b"}));
  // The message describes the offending element, the number 1, and not the list around it.
  EXPECT_EQ(read_argument(object, TextList{"mixed"}).error(), "invalid type: integer `1`, expected a string");
  EXPECT_FALSE(read_argument(object, TextList{"n"}).has_value());

  // AnyJson takes null as a value like others, so a missing key is the one failure shown for it.
  EXPECT_EQ(read_argument(object, AnyJson{"n"}), OrderedJson(nullptr));
  EXPECT_EQ(read_argument(object, AnyJson{"gone"}).error(), "missing required key gone");

  EXPECT_EQ(read_argument(object, I64{"i"}), -3);
  EXPECT_EQ(read_argument(object, I64{"max"}), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(read_argument(object, I64{"f"}).error(), "invalid type: floating point `3.5`, expected i64");
  // Written as 3.0 the number is a floating-point value and is refused, though it has no fraction.
  // The type decides, not whether the value would fit.
  EXPECT_FALSE(read_argument(object, I64{"whole"}).has_value());
  EXPECT_FALSE(read_argument(object, I64{"s"}).has_value());
  // One more than the largest i64, which the line for "max" accepts. It is an integer, hence
  // "invalid value" where 3.5 gave "invalid type".
  EXPECT_EQ(read_argument(object, I64{"big"}).error(),
            "invalid value: integer `9223372036854775808`, expected i64");
}

TEST_F(DispatcherTest, ArgumentsAreReadInOrderAndTheFirstFailureIsReported) {
  int runs = 0;
  const CommandTable table({sync(
      "pair",
      [&](Ctx&, std::string a, std::int64_t b) {
        ++runs;
        return fmt::format("{}{}", a, b);
      },
      Text{"a"}, I64{"b"})});
  // The handler reads table_ at each call, so the change takes effect although the shell is
  // already built. The table is a local variable and has to outlive the calls below.
  table_ = &table;
  EXPECT_EQ(invoke("pair", R"({"a":"x","b":2})"), Result(OrderedJson("x2")));
  // Both arguments are bad here, "a" missing and "b" a string. The error names "a" because it is
  // read first.
  EXPECT_EQ(invoke("pair", R"({"b":"2"})"),
            error(platform::invalid_argument_error("pair", "a", "missing required key a")));
  EXPECT_EQ(invoke("pair", R"({"a":"x","b":"2"})"),
            error(platform::invalid_argument_error("pair", "b", "invalid type: string \"2\", expected i64")));
  // One call had good arguments, so the body ran once; the two refused calls did not reach it.
  EXPECT_EQ(runs, 1);
}

// The sleep suspends the coroutine, so the text is made after it resumes and reports the thread it
// resumed on. The tag is taken by value and lives in the coroutine frame, while ctx is a reference
// and must stay valid until the task ends.
runtime::Task<std::expected<std::string, std::string>> where_am_i(Ctx& ctx, std::string tag) {
  co_await runtime::sleep_for(std::chrono::milliseconds(1));
  if (tag.empty()) co_return std::unexpected(std::string("empty tag"));
  co_return fmt::format("{} on {} from {}", tag,
                        runtime::Runtime::current() ? "the run time" : "another thread", ctx.window_label);
}

TEST_F(DispatcherTest, SynchronousCommandsRunOnTheDeliveringThreadTasksOnTheRunTime) {
  std::thread::id body_thread;
  const CommandTable table({
      sync("here", [&](Ctx&) { body_thread = std::this_thread::get_id(); }),
      task("there", where_am_i, Text{"tag"}),
  });
  table_ = &table;
  EXPECT_EQ(invoke("here", "{}"), Result(OrderedJson(nullptr)));
  // The body ran on the thread that called invoke. It returns nothing, which the answer shows as
  // null.
  EXPECT_EQ(body_thread, std::this_thread::get_id());
  EXPECT_EQ(invoke("there", R"({"tag":"t"})"), Result(OrderedJson("t on the run time from main")));
  // An error returned by the task's body becomes the command's error unchanged, without the
  // wording used for bad arguments.
  EXPECT_EQ(invoke("there", R"({"tag":""})"), error("empty tag"));
  EXPECT_EQ(invoke("there", "{}"),
            error(platform::invalid_argument_error("there", "tag", "missing required key tag")));
}

}  // namespace
}  // namespace quillo::ipc

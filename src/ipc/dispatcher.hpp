#pragma once
// The command dispatcher: the shell's one invoke handler. It finds a command by its exact,
// case-sensitive name, reads the command's arguments from the call's payload by kind (the first
// argument that cannot be read fails the call with the shell's invalid-argument error, and the
// body does not run), runs the body (synchronous ones on the delivering thread, the others as
// tasks on the shell's run time) and delivers its JSON value or its error text.
//
// A command is one line of the table (command_table.cpp):
//   sync("set_language", [](Ctx& c, std::string language) { return app::set_language(c.state, language); },
//        Text{"language"}),
//   task("sync_vocabulary", [](Ctx c) -> runtime::Task<Result> { ... }),
// A body returns void (null), a JSON value, bool, text, optional text (null when absent), a list
// of texts, or std::expected of one of these with an error text.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "json/json.hpp"
#include "platform/app_handle.hpp"
#include "platform/shell_commands.hpp"
#include "runtime/runtime.hpp"

namespace quillo::ipc {

using Payload = platform::InvokePayload;
using Result = platform::InvokeResult;

// What a body is given besides its arguments.
struct CommandContext {
  platform::AppHandle app;
  app::AppState& state;
  std::string window_label;  // the calling page's window
};
using Ctx = CommandContext;

// ---- argument kinds: each names its key; a reader's error is its reason text -------------------

struct Text {
  std::string_view key;
  using type = std::string;
};
struct Bool {
  std::string_view key;
  using type = bool;
};
struct OptText {  // missing or null: absent
  std::string_view key;
  using type = std::optional<std::string>;
};
struct OptBool {  // missing or null: absent
  std::string_view key;
  using type = std::optional<bool>;
};
struct TextList {
  std::string_view key;
  using type = std::vector<std::string>;
};
struct AnyJson {  // null is a value; missing is an error
  std::string_view key;
  using type = json::OrderedJson;
};
struct I64 {
  std::string_view key;
  using type = std::int64_t;
};

std::expected<std::string, std::string> read_argument(const Payload& payload, Text kind);
std::expected<bool, std::string> read_argument(const Payload& payload, Bool kind);
std::expected<std::optional<std::string>, std::string> read_argument(const Payload& payload, OptText kind);
std::expected<std::optional<bool>, std::string> read_argument(const Payload& payload, OptBool kind);
std::expected<std::vector<std::string>, std::string> read_argument(const Payload& payload, TextList kind);
std::expected<json::OrderedJson, std::string> read_argument(const Payload& payload, AnyJson kind);
std::expected<std::int64_t, std::string> read_argument(const Payload& payload, I64 kind);

// Reads the arguments in order; the first failure becomes the invalid-argument error.
template <class... Kinds>
std::expected<std::tuple<typename Kinds::type...>, std::string> read_arguments(std::string_view command,
                                                                               const Payload& payload,
                                                                               const Kinds&... kinds) {
  std::optional<std::string> error;
  [[maybe_unused]] const auto one =
      [&](const auto& kind) -> std::optional<typename std::decay_t<decltype(kind)>::type> {
    if (error) return std::nullopt;
    auto value = read_argument(payload, kind);
    if (!value) {
      error = platform::invalid_argument_error(command, kind.key, value.error());
      return std::nullopt;
    }
    return std::move(*value);
  };
  // A braced list is evaluated left to right: arguments are read in the order of the row.
  std::tuple<std::optional<typename Kinds::type>...> values{one(kinds)...};
  if (error) return std::unexpected(std::move(*error));
  return std::apply([](auto&... v) { return std::tuple<typename Kinds::type...>(std::move(*v)...); }, values);
}

// ---- results -------------------------------------------------------------------------------------

inline Result to_result(json::OrderedJson value) { return value; }
inline Result to_result(bool value) { return json::OrderedJson(value); }
inline Result to_result(std::string value) { return json::OrderedJson(std::move(value)); }
inline Result to_result(const char* value) { return json::OrderedJson(value); }
inline Result to_result(std::optional<std::string> value) {
  return value ? json::OrderedJson(std::move(*value)) : json::OrderedJson(nullptr);
}
inline Result to_result(std::vector<std::string> value) { return json::OrderedJson(std::move(value)); }
inline Result to_result(std::expected<void, std::string> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  return json::OrderedJson(nullptr);
}
template <class T>
Result to_result(std::expected<T, std::string> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  return to_result(std::move(*value));
}

template <class F, class... Args>
Result call_body(F& body, Ctx& ctx, Args&&... args) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&, Ctx&, Args...>>) {
    body(ctx, std::forward<Args>(args)...);
    return json::OrderedJson(nullptr);
  } else {
    return to_result(body(ctx, std::forward<Args>(args)...));
  }
}

// ---- the table -----------------------------------------------------------------------------------

struct Command {
  std::string_view name;
  bool asynchronous = false;
  // Reads the arguments and runs the body; an argument error comes back as the result.
  std::function<Result(Ctx&, const Payload&)> run_sync;
  std::function<runtime::Task<Result>(Ctx, Payload)> run_task;
};

// A command that runs on the thread that delivers the call.
template <class F, class... Kinds>
Command sync(std::string_view name, F body, Kinds... kinds) {
  return Command{name, false,
                 [name, body, kinds...](Ctx& ctx, const Payload& payload) mutable -> Result {
                   auto args = read_arguments(name, payload, kinds...);
                   if (!args) return std::unexpected(std::move(args.error()));
                   return std::apply([&](auto&... a) { return call_body(body, ctx, std::move(a)...); },
                                     *args);
                 },
                 nullptr};
}

template <class F, class... Kinds>
runtime::Task<Result> run_task_command(std::string_view name, F body, std::tuple<Kinds...> kinds, Ctx ctx,
                                       Payload payload) {
  auto args = std::apply([&](const auto&... k) { return read_arguments(name, payload, k...); }, kinds);
  if (!args) co_return std::unexpected(std::move(args.error()));
  auto awaited = std::apply([&](auto&... a) { return body(ctx, std::move(a)...); }, *args);
  if constexpr (std::is_void_v<typename decltype(awaited)::value_type>) {
    co_await std::move(awaited);
    co_return json::OrderedJson(nullptr);
  } else {
    co_return to_result(co_await std::move(awaited));
  }
}

// A command that runs as a task on the shell's run time. Its body takes (Ctx&, arguments...) and
// returns runtime::Task<R>, where R is any result type of a synchronous body; make it a function
// or a lambda without captures (a coroutine lambda's captures do not live in its frame).
template <class F, class... Kinds>
Command task(std::string_view name, F body, Kinds... kinds) {
  return Command{name, true, nullptr, [name, body, kinds...](Ctx ctx, Payload payload) {
                   return run_task_command(name, body, std::tuple<Kinds...>(kinds...), std::move(ctx),
                                           std::move(payload));
                 }};
}

class CommandTable {
 public:
  explicit CommandTable(std::vector<Command> commands);
  // Exact, case-sensitive match over the whole name.
  const Command* find(std::string_view name) const;
  std::size_t size() const { return by_name_.size(); }
  // Every command's name, in alphabetical order.
  std::vector<std::string> names() const;

 private:
  std::map<std::string, Command, std::less<>> by_name_;
};

// Handles the call when its name is a command: answers through the call's responder (at once
// for a synchronous command, from the task for the others) and says true. Otherwise false.
bool dispatch(const CommandTable& table, platform::InvokeCall& call);

// The shell's invoke handler over the program's command table.
bool invoke_dispatcher(platform::InvokeCall& call);

}  // namespace quillo::ipc

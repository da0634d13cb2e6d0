/*
 * Turns a page's call into a run of a native command and hands the outcome to the call's
 * responder. dispatch looks the name up in the table, builds the context, then either runs the
 * body in place or moves the payload and the responder into a task. The argument readers share one
 * member look-up, so a missing key, a null and a wrong type stay distinct cases. Failures travel
 * as error text inside the Result, and a std::exception thrown by a body is turned into the same
 * form.
 */
#include "ipc/dispatcher.hpp"

#include <limits>

#include <fmt/core.h>

#include "ipc/command_table.hpp"
#include "log/log.hpp"
#include "platform/shell.hpp"

namespace quillo::ipc {
namespace {

using json::OrderedJson;

// How a found value is named in a reader's reason.
std::string describe(const OrderedJson& value) {
  switch (value.type()) {
    case OrderedJson::value_t::null:
      return "null";
    case OrderedJson::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case OrderedJson::value_t::string:
      return fmt::format("string {}", json::dump_compact(value));
    case OrderedJson::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case OrderedJson::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case OrderedJson::value_t::number_float:
      return fmt::format("floating point `{}`", json::dump_compact(value));
    case OrderedJson::value_t::array:
      return "sequence";
    case OrderedJson::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// Text{"language"} given the number 5 yields "invalid type: integer `5`, expected a string".
std::string wrong_type(const OrderedJson& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

constexpr std::string_view bytes_reason = "expected a JSON value, found raw bytes";

// The member `key` of the payload: an error for raw bytes; nullptr when the payload is not an
// object or has no such member.
std::expected<const OrderedJson*, std::string> member(const Payload& payload, std::string_view key) {
  // The pointer handed back points into the payload, so it is valid only while the payload lives
  // and is unchanged.
  const auto* value = std::get_if<OrderedJson>(&payload);
  if (value == nullptr) return std::unexpected(std::string(bytes_reason));
  // A payload that is an array or a bare value counts as lacking the key: a required kind then
  // reports it missing, and an optional kind reads it as absent.
  if (!value->is_object()) return nullptr;
  auto found = value->find(key);
  if (found == value->end()) return nullptr;
  return &*found;
}

std::string missing(std::string_view key) { return fmt::format("missing required key {}", key); }

}  // namespace

std::expected<std::string, std::string> read_argument(const Payload& payload, Text kind) {
  auto found = member(payload, kind.key);
  if (!found) return std::unexpected(found.error());
  // The null pointer means that the key is not there. A key holding a JSON null passes this test
  // and fails the next one, with "invalid type: null, expected a string".
  if (*found == nullptr) return std::unexpected(missing(kind.key));
  if (!(*found)->is_string()) return std::unexpected(wrong_type(**found, "a string"));
  return (*found)->get<std::string>();
}

std::expected<bool, std::string> read_argument(const Payload& payload, Bool kind) {
  auto found = member(payload, kind.key);
  if (!found) return std::unexpected(found.error());
  if (*found == nullptr) return std::unexpected(missing(kind.key));
  if (!(*found)->is_boolean()) return std::unexpected(wrong_type(**found, "a boolean"));
  return (*found)->get<bool>();
}

std::expected<std::optional<std::string>, std::string> read_argument(const Payload& payload, OptText kind) {
  auto found = member(payload, kind.key);
  if (!found) return std::unexpected(found.error());
  // The pointer test has to come first, because is_null() is called through that pointer.
  if (*found == nullptr || (*found)->is_null()) return std::optional<std::string>();
  if (!(*found)->is_string()) return std::unexpected(wrong_type(**found, "a string"));
  return (*found)->get<std::string>();
}

std::expected<std::optional<bool>, std::string> read_argument(const Payload& payload, OptBool kind) {
  auto found = member(payload, kind.key);
  if (!found) return std::unexpected(found.error());
  if (*found == nullptr || (*found)->is_null()) return std::optional<bool>();
  if (!(*found)->is_boolean()) return std::unexpected(wrong_type(**found, "a boolean"));
  return (*found)->get<bool>();
}

std::expected<std::vector<std::string>, std::string> read_argument(const Payload& payload, TextList kind) {
  auto found = member(payload, kind.key);
  if (!found) return std::unexpected(found.error());
  if (*found == nullptr) return std::unexpected(missing(kind.key));
  if (!(*found)->is_array()) return std::unexpected(wrong_type(**found, "a sequence"));
  std::vector<std::string> out;
  // An empty array gives an empty list. The first item that is not a string fails the whole
  // argument, and the reason describes the item, not the array: ["a", 2] gives "invalid type:
  // integer `2`, expected a string".
  for (const OrderedJson& item : **found) {
    if (!item.is_string()) return std::unexpected(wrong_type(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::expected<json::OrderedJson, std::string> read_argument(const Payload& payload, AnyJson kind) {
  auto found = member(payload, kind.key);
  if (!found) return std::unexpected(found.error());
  if (*found == nullptr) return std::unexpected(missing(kind.key));
  // Copies the value out, since the payload is const here; a JSON null is copied like anything
  // else.
  return **found;
}

std::expected<std::int64_t, std::string> read_argument(const Payload& payload, I64 kind) {
  auto found = member(payload, kind.key);
  if (!found) return std::unexpected(found.error());
  if (*found == nullptr) return std::unexpected(missing(kind.key));
  const OrderedJson& value = **found;
  // nlohmann's is_number_integer() is also true for unsigned values, so those are excluded here
  // and get their own range check below.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // 9223372036854775807 still fits. One more would turn negative in the cast, so it is refused
    // as an invalid value, not as a wrong type.
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(n);
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected i64", n));
  }
  // Floats end up here even when they are whole: 1.0 is refused, not converted.
  return std::unexpected(wrong_type(value, "i64"));
}

CommandTable::CommandTable(std::vector<Command> commands) {
  for (Command& command : commands) {
    // The key is a string of its own, usable in the log line after the command has been moved
    // from. The entry's own name remains a view, so the text behind it must outlive the table.
    const std::string name(command.name);
    if (!by_name_.emplace(name, std::move(command)).second) {
      log::error(log::target::lib, "Command {} is listed twice; the first entry is kept", name);
    }
  }
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> names;
  names.reserve(by_name_.size());
  for (const auto& entry : by_name_) names.push_back(entry.first);
  return names;
}

// The map's transparent comparison takes the view directly, without building a string. The pointer
// returned belongs to the table.
const Command* CommandTable::find(std::string_view name) const {
  auto found = by_name_.find(name);
  return found == by_name_.end() ? nullptr : &found->second;
}

namespace {

// A coroutine that takes the context, payload and responder by value, so they live in its frame
// after dispatch has returned. The command is only pointed to, so the table must outlive the task.
runtime::Task<void> run_as_task(const Command* command, Ctx ctx, Payload payload,
                                platform::InvokeResponder responder) {
  Result result = std::unexpected(std::string());
  try {
    result = co_await command->run_task(std::move(ctx), std::move(payload));
  } catch (const std::exception& e) {
    log::error(log::target::lib, "Command {} failed: {}", command->name, e.what());
    result = std::unexpected(std::string(e.what()));
  }
  // Both the normal and the caught path arrive here with `result` set, which keeps the answer in
  // one place.
  responder.respond(std::move(result));
}

}  // namespace

bool dispatch(const CommandTable& table, platform::InvokeCall& call) {
  const Command* command = table.find(call.command);
  // Nothing has been moved out of the call yet, so the caller gets it back intact.
  if (command == nullptr) return false;
  Ctx ctx{call.app, call.app->state<app::AppState>(), call.window_label};
  if (!command->asynchronous) {
    Result result = std::unexpected(std::string());
    try {
      // The payload can be passed by reference, because a synchronous body has finished before the
      // call goes away.
      result = command->run_sync(ctx, call.payload);
    } catch (const std::exception& e) {
      log::error(log::target::lib, "Command {} failed: {}", command->name, e.what());
      result = std::unexpected(std::string(e.what()));
    }
    call.responder.respond(std::move(result));
    return true;
  }
  // After this the call's payload and responder are moved from, and the answer comes from the task
  // alone.
  call.app->runtime().spawn(
      run_as_task(command, std::move(ctx), std::move(call.payload), std::move(call.responder)));
  // True says that the call was taken over, not that the command succeeded.
  return true;
}

bool invoke_dispatcher(platform::InvokeCall& call) { return dispatch(command_table(), call); }

}  // namespace quillo::ipc

#pragma once
// Command calls from the pages: a call with its arguments, its one-shot responder, and the shell's
// own error texts.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "platform/app_handle.hpp"

namespace quillo::platform {

// A command's arguments: normally a JSON object keyed by camelCase names; or raw bytes.
using InvokePayload = std::variant<json::OrderedJson, std::vector<std::uint8_t>>;
using InvokeResult = std::expected<json::OrderedJson, std::string>;

// Delivers the answer of one command call, exactly once (later calls are ignored).
class InvokeResponder {
 public:
  InvokeResponder() = default;
  explicit InvokeResponder(std::function<void(InvokeResult)> deliver);
  void respond(InvokeResult result);
  bool responded() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The handler of command calls (InvokeHandler, platform/shell_config.hpp) gets one of these.
struct InvokeCall {
  std::string command;
  InvokePayload payload;
  std::string window_label;  // the calling page's window
  AppHandle app;
  InvokeResponder responder;
};

// The shell's own error texts for command calls. Each names the command; the invalid-argument
// error also names the argument's key and carries the reader's reason.
std::string command_not_found_error(std::string_view command);
// A command that needs its calling page's window, called from a page that is not shown in one.
std::string window_not_found_error(std::string_view label);
std::string invalid_argument_error(std::string_view command, std::string_view key, std::string_view reason);

}  // namespace quillo::platform

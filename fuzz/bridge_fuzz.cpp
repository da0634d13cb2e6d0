// A page's bridge message and the command argument readers over it: every message gives an
// answerable call, an error to answer, or nothing (no id); what is read never nests past the
// readers' limit, and every argument reader gives a value or a reason.
#include <algorithm>
#include <vector>

#include "fuzz_input.hpp"
#include "ipc/dispatcher.hpp"
#include "json/read_options.hpp"
#include "platform/headless/page_server.hpp"

using namespace quillo;

namespace {

std::size_t depth_of(const json::OrderedJson& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const json::OrderedJson*, std::size_t>> open{{&value, 1}};
  while (!open.empty()) {
    const auto [at, depth] = open.back();
    open.pop_back();
    if (!at->is_structured()) continue;
    deepest = std::max(deepest, depth);
    for (const auto& item : *at) open.emplace_back(&item, depth + 1);
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const auto parse = platform::headless::parse_bridge_message(input);
  if (!parse.id) return 0;
  // Whatever happens, the page gets an answer it can read.
  const ipc::Result result = parse.message ? ipc::Result(json::OrderedJson(nullptr))
                                           : ipc::Result(std::unexpected(parse.message.error()));
  const std::string answer = platform::headless::bridge_answer_text(*parse.id, result);
  fuzz::require(json::parse_strict(answer).has_value(), "an answer that is no JSON");
  if (!parse.message) {
    fuzz::require(!parse.message.error().empty(), "an empty error for a message");
    return 0;
  }
  const json::OrderedJson& args = parse.message->args;
  fuzz::require(depth_of(args) < json::max_depth, "arguments nested past the limit");
  const ipc::Payload payload = args;
  std::vector<std::string> keys{"text", "enabled", "token", "entries", "email"};
  if (args.is_object()) {
    for (const auto& [key, value] : args.items()) keys.push_back(key);
  }
  for (const std::string& key : keys) {
    const auto reason = [](const auto& read) { return read.has_value() || !read.error().empty(); };
    fuzz::require(reason(ipc::read_argument(payload, ipc::Text{key})), "text");
    fuzz::require(reason(ipc::read_argument(payload, ipc::Bool{key})), "bool");
    fuzz::require(reason(ipc::read_argument(payload, ipc::OptText{key})), "optional text");
    fuzz::require(reason(ipc::read_argument(payload, ipc::OptBool{key})), "optional bool");
    fuzz::require(reason(ipc::read_argument(payload, ipc::TextList{key})), "text list");
    fuzz::require(reason(ipc::read_argument(payload, ipc::AnyJson{key})), "any JSON");
    fuzz::require(reason(ipc::read_argument(payload, ipc::I64{key})), "i64");
  }
  return 0;
}

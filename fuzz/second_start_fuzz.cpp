// What a later start of the program hands the running one: the framed message's text, and the
// arguments of an --invoke in it. Every text gives a start or an error; every --invoke gives the
// later start one answer it can read, whatever its arguments hold.
#include <string>
#include <vector>

#include "app/forwarded_command.hpp"
#include "fuzz_input.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "platform/posix/single_instance.hpp"
#include "platform/shell_commands.hpp"

using namespace quillo;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::set_stdout_enabled(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const auto start = platform::posix::decode_second_start(input);
  // Besides the message, the input read as the arguments themselves (unit separators between).
  std::vector<std::vector<std::string>> starts;
  if (start) starts.push_back(start->args);
  std::vector<std::string> args{"quillovoice", "--invoke"};
  for (const std::string_view part : fuzz::parts(input)) args.emplace_back(part);
  starts.push_back(std::move(args));

  for (const auto& each : starts) {
    std::vector<std::string> answers;
    const platform::InvokeHandler dispatcher = [](platform::InvokeCall& call) {
      fuzz::require(std::holds_alternative<json::OrderedJson>(call.payload), "raw bytes from a command line");
      fuzz::require(std::get<json::OrderedJson>(call.payload).is_object(), "arguments that are no object");
      call.responder.respond(std::unexpected(std::string("refused")));
      return true;
    };
    const bool handled = app::run_forwarded_command(
        nullptr, each, dispatcher, [&answers](std::string_view text) { answers.emplace_back(text); });
    if (!handled) continue;
    fuzz::require(answers.size() == 1, "not exactly one answer to a later start");
    const auto answer = json::parse_strict(answers[0]);
    fuzz::require(answer.has_value() && answer->is_object(), "an answer the later start cannot read");
  }
  return 0;
}

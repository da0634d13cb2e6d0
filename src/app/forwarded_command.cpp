#include "app/forwarded_command.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "json/json.hpp"
#include "json/read_options.hpp"
#include "log/log.hpp"
#include "platform/posix/single_instance.hpp"
#include "platform/shell_commands.hpp"

#include <fmt/core.h>

namespace quillo::app {

namespace {

namespace posix = platform::posix;

// How long a later start waits for the command's outcome: past the 30 s bound of a web-service call.
constexpr std::chrono::seconds invoke_answer_timeout{45};

// The sign-in calls whose error texts repeat what the web service answered (its body, or its own
// message, which may echo the password or hand out a token): their words go to the later start
// alone, and the log only says that they failed.
bool repeats_the_service(std::string_view command) {
  return command == "auth_request" || command == "refresh_access_token" || command == "start_google_oauth";
}

// Logs an error of the forwarded command (`logged` in place of the text when given) and hands
// its text to the later start.
void fail(const platform::SecondStartAnswer& answer, const std::string& text, std::string_view logged = {}) {
  log::error(log::target::lib, "{}", logged.empty() ? std::string_view(text) : logged);
  if (!answer) return;
  json::OrderedJson message = json::OrderedJson::object();
  message["error"] = text;
  answer(json::dump_compact(message));
}

}  // namespace

bool run_forwarded_command(const platform::AppHandle& app, const std::vector<std::string>& args,
                           const platform::InvokeHandler& dispatcher, platform::SecondStartAnswer answer) {
  const auto at = std::find(args.begin(), args.end(), "--invoke");
  if (at == args.end()) return false;
  if (at + 1 == args.end() || (at + 1)->empty()) {
    fail(answer, "--invoke: no command named");
    return true;
  }
  std::string command = *(at + 1);
  json::OrderedJson arguments = json::OrderedJson::object();
  if (at + 2 != args.end()) {
    auto parsed = json::parse_strict_ordered(*(at + 2), json::message_options);
    if (!parsed || !parsed->is_object()) {
      fail(answer, fmt::format("--invoke {}: the arguments are not a JSON object", command));
      return true;
    }
    arguments = std::move(*parsed);
  }
  platform::InvokeCall call{
      command, std::move(arguments), "main", app,
      platform::InvokeResponder([command, answer](platform::InvokeResult result) {
        if (!result) {
          fail(answer, fmt::format("--invoke {} failed: {}", command, result.error()),
               repeats_the_service(command) ? fmt::format("--invoke {} failed", command) : std::string());
          return;
        }
        log::info(log::target::lib, "--invoke {}: done", command);
        if (answer) answer(R"({"done":true})");
      })};
  if (!dispatcher || !dispatcher(call)) {
    fail(answer, fmt::format("--invoke {} failed: {}", command, platform::command_not_found_error(command)));
  }
  return true;
}

std::optional<int> forward_invoke_to_running_instance(const std::vector<std::string>& args) {
  if (std::find(args.begin(), args.end(), "--invoke") == args.end()) return std::nullopt;
  auto folder = posix::single_instance_dir();
  if (!folder) {
    std::fprintf(stderr, "quillovoice: %s\n", folder.error().c_str());
    return 1;
  }
  std::error_code ec;
  const auto answer = posix::forward_and_wait_for_answer(
      *folder, posix::SecondStart{args, std::filesystem::current_path(ec), {}}, invoke_answer_timeout);
  if (!answer) {
    if (answer.error() == posix::not_running_error) {
      std::fprintf(stderr,
                   "quillovoice: Quillo Voice is not running; start it first, then hand it commands "
                   "with --invoke\n");
    } else {
      std::fprintf(stderr, "quillovoice: %s\n", answer.error().c_str());
    }
    return 1;
  }
  const auto message = json::parse_strict(*answer);
  if (message && message->is_object()) {
    const auto done = message->find("done");
    if (done != message->end() && *done == true) {
      std::fprintf(stderr, "done\n");
      return 0;
    }
    const auto error = message->find("error");
    if (error != message->end() && error->is_string()) {
      std::fprintf(stderr, "%s\n", error->get_ref<const std::string&>().c_str());
      return 1;
    }
  }
  std::fprintf(stderr, "quillovoice: the running instance gave an answer this start cannot read\n");
  return 1;
}

}  // namespace quillo::app

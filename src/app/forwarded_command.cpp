#include "app/forwarded_command.hpp"

#include <algorithm>
#include <utility>

#include "json/json.hpp"
#include "log/log.hpp"

namespace quillo::app {

bool run_forwarded_command(const platform::AppHandle& app, const std::vector<std::string>& args,
                           const platform::InvokeHandler& dispatcher) {
  const auto at = std::find(args.begin(), args.end(), "--invoke");
  if (at == args.end()) return false;
  if (at + 1 == args.end() || (at + 1)->empty()) {
    log::error(log::target::lib, "--invoke: no command named");
    return true;
  }
  std::string command = *(at + 1);
  json::OrderedJson arguments = json::OrderedJson::object();
  if (at + 2 != args.end()) {
    auto parsed = json::parse_strict_ordered(*(at + 2));
    if (!parsed || !parsed->is_object()) {
      log::error(log::target::lib, "--invoke {}: the arguments are not a JSON object", command);
      return true;
    }
    arguments = std::move(*parsed);
  }
  platform::InvokeCall call{command, std::move(arguments), "main", app,
                            platform::InvokeResponder([command](platform::InvokeResult result) {
                              if (result) {
                                log::info(log::target::lib, "--invoke {}: done", command);
                              } else {
                                log::error(log::target::lib, "--invoke {} failed: {}", command,
                                           result.error());
                              }
                            })};
  if (!dispatcher || !dispatcher(call)) {
    log::error(log::target::lib, "--invoke {} failed: {}", command,
               platform::command_not_found_error(command));
  }
  return true;
}

}  // namespace quillo::app

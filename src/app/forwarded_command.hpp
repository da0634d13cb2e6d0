#pragma once
// Commands handed over by a later start of the program, for runs without the pages:
//
//   quillovoice --invoke <command> [<arguments as a JSON object>]
//
// The later start forwards its arguments to the running instance (single instance) and ends;
// the running instance calls the command as the main window's page would and logs whether it
// succeeded (never the value it answered, which may hold a token).
#include <optional>
#include <string>
#include <vector>

#include "platform/app_handle.hpp"
#include "platform/shell_config.hpp"

namespace quillo::app {

// Runs the command named after "--invoke" in `args` through `dispatcher`; false when `args`
// hold no "--invoke". A missing name, arguments that are not a JSON object and an unknown
// command are logged as errors. `answer` gets the outcome, `{"done":true}` or
// `{"error":"..."}` (the line's text, never the command's value).
bool run_forwarded_command(const platform::AppHandle& app, const std::vector<std::string>& args,
                           const platform::InvokeHandler& dispatcher,
                           platform::SecondStartAnswer answer = {});

// The later start's side: a start whose arguments hold "--invoke" hands them to the running
// instance and prints its outcome ("done", or the error) on standard error; the exit status, 0 when
// done. With no instance running it says so (status 1). nullopt: the arguments hold no "--invoke".
std::optional<int> forward_invoke_to_running_instance(const std::vector<std::string>& args);

}  // namespace quillo::app

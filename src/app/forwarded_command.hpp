#pragma once
// Commands handed over by a later start of the program, for runs without the pages:
//
//   quillovoice --invoke <command> [<arguments as a JSON object>]
//
// The later start forwards its arguments to the running instance (single instance) and ends;
// the running instance calls the command as the main window's page would and logs whether it
// succeeded (never the value it answered, which may hold a token).
#include <string>
#include <vector>

#include "platform/shell.hpp"

namespace quillo::app {

// Runs the command named after "--invoke" in `args` through `dispatcher`; false when `args`
// hold no "--invoke". A missing name, arguments that are not a JSON object and an unknown
// command are logged as errors.
bool run_forwarded_command(const platform::AppHandle& app, const std::vector<std::string>& args,
                           const platform::InvokeHandler& dispatcher);

}  // namespace quillo::app

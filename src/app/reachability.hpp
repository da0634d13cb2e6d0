#pragma once
// The web service's reachability poll: GET {api_url}/health at once and then every period after
// the end of the previous check, keeping the answer in AppState::api_connected and telling the
// pages (connection-status) only when it changes.
#include <chrono>

#include "platform/app_handle.hpp"
#include "runtime/runtime.hpp"

namespace quillo::app {

struct ReachabilityOptions {
  runtime::Duration period = std::chrono::seconds(15);
  std::chrono::milliseconds timeout = std::chrono::seconds(5);
};

// Runs for the life of the program; ends at once only when its HTTP client cannot be built.
runtime::Task<void> connection_status_task(platform::AppHandle app, ReachabilityOptions options = {});

}  // namespace quillo::app

#include "app/reachability.hpp"

#include <memory>

#include <fmt/core.h>

#include "app/app_state.hpp"
#include "log/log.hpp"
#include "net/net.hpp"

namespace quillo::app {

runtime::Task<void> connection_status_task(platform::AppHandle app, ReachabilityOptions options) {
  // The base URL is used as it stands: one ending in "/" gives "//health".
  const std::string health_url = fmt::format("{}/health", app->state<AppState>().api_url);
  // The shell is held only during a check, so the poll never keeps alive a shell that everything
  // else has let go of (the shell owns the run time the poll runs on).
  const std::weak_ptr<platform::Shell> weak_app = app;
  app.reset();
  if (weak_app.expired()) co_return;
  auto client = net::HttpClient::build(net::ClientSettings{.timeout = options.timeout, .tls = {}});
  if (!client) co_return;
  for (;;) {
    {
      const auto answer = co_await client->send(net::Request::get(health_url));
      const bool reachable = answer && answer->is_success();
      const auto shell = weak_app.lock();
      if (!shell) co_return;
      if (shell->state<AppState>().api_connected.exchange(reachable) != reachable) {
        (void)shell->emit("connection-status", reachable ? "true" : "false");
        log::info(log::target::lib, "API connection: {}", reachable ? "connected" : "disconnected");
      }
    }
    co_await runtime::sleep_for(options.period);
  }
}

}  // namespace quillo::app

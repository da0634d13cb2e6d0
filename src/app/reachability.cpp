#include "app/reachability.hpp"

#include <memory>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/core.h>

#include "app/app_state.hpp"
#include "log/log.hpp"
#include "net/net.hpp"
#include "platform/shell.hpp"

namespace quillo::app {
namespace {

// One check. A call that fails in a way the client did not foresee counts as unreachable, so
// the poll lives on; only the task's own cancellation ends it.
runtime::Task<bool> check_health(const net::HttpClient& client, const std::string& health_url) {
  try {
    const auto answer = co_await client.send(net::Request::get(health_url));
    co_return answer && answer->is_success();
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    log::error(log::target::lib, "Health check failed: {}", e.what());
  } catch (const std::exception& e) {
    log::error(log::target::lib, "Health check failed: {}", e.what());
  }
  co_return false;
}

}  // namespace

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
      const bool reachable = co_await check_health(*client, health_url);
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

#include "app/reachability.hpp"

#include <memory>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "app/app_state.hpp"
#include "log/log.hpp"
#include "net/api.hpp"
#include "net/net.hpp"
#include "platform/event_names.hpp"
#include "platform/shell.hpp"

namespace quillo::app {
namespace {

// One check. A call that fails in a way the client did not foresee counts as unreachable, so
// the poll lives on; only the task's own cancellation ends it.
runtime::Task<bool> check_health(const net::Api& api, const net::HttpClient& client) {
  try {
    // No credentials, and any status outside 200-299 counts as unreachable.
    const auto answer = co_await api.send(net::ApiRequest::get("/health"), client);
    co_return answer.has_value();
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
  const net::Api api(app->state<AppState>().api_url, {});
  // The shell is held only during a check, so the poll never keeps alive a shell that everything
  // else has let go of (the shell owns the run time the poll runs on).
  const std::weak_ptr<platform::Shell> weak_app = app;
  app.reset();
  if (weak_app.expired()) co_return;
  // One client for the task's whole life.
  auto client = api.make_client(options.timeout);
  if (!client) co_return;
  for (;;) {
    {
      const bool reachable = co_await check_health(api, *client);
      const auto shell = weak_app.lock();
      if (!shell) co_return;
      if (shell->state<AppState>().api_connected.record(reachable)) {
        (void)shell->emit(platform::events::connection_status, reachable ? "true" : "false");
        log::info(log::target::lib, "API connection: {}", reachable ? "connected" : "disconnected");
      }
    }
    co_await runtime::sleep_for(options.period);
  }
}

}  // namespace quillo::app

/*
 * Takes a deep link and only logs it, touching no account state.
 */
#include "account/deep_link_stub.hpp"

#include "log/log.hpp"

namespace quillo::account {

runtime::Task<void> handle_deep_link(platform::AppHandle, std::string url) {
  log::info(log::target::lib, "Deep link {} not handled: browser sign-in is not built yet",
            log::url_without_query(url));
  // Makes this function a coroutine, though it awaits nothing.
  co_return;
}

}  // namespace quillo::account

/*
 * Moves each start-up value into its member once; the speech semaphore begins with one permit, so
 * connections take turns.
 */
#include "app/app_state.hpp"

namespace quillo::app {

AppState::AppState(AppStateInit init)
    : api_url(std::move(init.api_url)),
      settings(std::move(init.settings)),
      account(std::move(init.vocabulary)),
      ws_semaphore(std::make_shared<runtime::Semaphore>(1)),
      hotkeys(std::move(init.hotkeys)),
      output_queue_(std::move(init.output_queue)) {}

}  // namespace quillo::app

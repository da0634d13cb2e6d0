#include "app/app_state.hpp"

namespace quillo::app {

AppState::AppState(AppStateInit init)
    : api_url(std::move(init.api_url)),
      settings(std::move(init.settings)),
      account(std::move(init.vocabulary)),
      output_queue(std::move(init.output_queue)),
      ws_semaphore(std::make_shared<runtime::Semaphore>(1)),
      hotkeys(std::move(init.hotkeys)) {}

}  // namespace quillo::app

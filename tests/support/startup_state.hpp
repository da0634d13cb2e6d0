#pragma once
// The shared state built the way start-up builds it: the given web-service address, default or
// given settings, the default hotkeys, and the receiving end of its insertion queue (hold it, so
// that sends to the queue succeed).
#include <memory>
#include <string>

#include "app/startup.hpp"

namespace quillo::test {

struct StartupState {
  std::shared_ptr<app::AppState> state;
  runtime::Receiver<dictation::InjectionRequest> insertions;
};

inline StartupState startup_state(std::string api_url = "http://127.0.0.1:9", app::Settings settings = {}) {
  auto [sender, receiver] = runtime::channel<dictation::InjectionRequest>(app::insertion_queue_capacity);
  const app::StartupConfig config{std::move(api_url), std::move(settings),
                                  hotkeys::split_hotkey_config(hotkeys::default_hotkeys())};
  return {app::build_app_state(config, std::move(sender)), std::move(receiver)};
}

}  // namespace quillo::test

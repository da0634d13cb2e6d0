/*
 * Builds an AppState from a fixed local server address, the default hotkeys and the settings a
 * test passes in. The state gets the sending end of the insertion queue. The fixture keeps the
 * receiving end so the queue stays open, and another make_state call replaces it.
 */
#pragma once
// A temporary data folder and a shared state built the way start-up builds it.
#include <memory>
#include <optional>

#include "app/app_state.hpp"
#include "app/startup.hpp"
#include "platform/temp_folder.hpp"

namespace quillo::test {

class AppStateTest : public TempFolderTest {
 protected:
  std::shared_ptr<app::AppState> make_state(app::Settings settings = {}) {
    auto [sender, receiver] = runtime::channel<dictation::InjectionRequest>(app::insertion_queue_capacity);
    receiver_.emplace(std::move(receiver));
    const app::StartupConfig config{"http://127.0.0.1:9", std::move(settings),
                                    hotkeys::split_hotkey_config(hotkeys::default_hotkeys())};
    return app::build_app_state(config, std::move(sender));
  }

  static stt::TokenResponse token() {
    return stt::TokenResponse{"secret", "assemblyai", "wss://speech.example/v3/ws", 600, {}, {}, "en"};
  }

  std::optional<runtime::Receiver<dictation::InjectionRequest>> receiver_;
};

}  // namespace quillo::test

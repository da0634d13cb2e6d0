#pragma once
// A simulated desktop for command mode: fake clipboard, keys and blocking clock, a scriptable
// foreground process and window (its classes give the copy keys, as the paste's injector reads
// them) with a PRIMARY selection, accessibility answers and process runner, counted cues, and the shared
// state on a headless shell with a virtual-time run time.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "command_mode/command_mode.hpp"
#include "injection/injection.hpp"
#include "platform/fake/fake_clipboard.hpp"
#include "platform/fake/fake_foreground.hpp"
#include "platform/fake/fake_keys.hpp"
#include "platform/fake/fake_processes.hpp"
#include "platform/fake/fake_shell.hpp"
#include "platform/fake/manual_clock.hpp"
#include "support/process_runs.hpp"

namespace quillo::command_mode::test {

struct Desk {
  std::shared_ptr<platform::fake::FakeClipboard> clipboard =
      std::make_shared<platform::fake::FakeClipboard>();
  std::shared_ptr<platform::fake::FakeKeySimulator> keys =
      std::make_shared<platform::fake::FakeKeySimulator>();
  platform::fake::ManualClock clock;
  std::shared_ptr<platform::fake::FakeProcesses> scripted = std::make_shared<platform::fake::FakeProcesses>();
  std::shared_ptr<platform::Processes> processes = scripted;
  std::optional<std::string> foreground;
  std::shared_ptr<platform::fake::FakeForegroundWindow> window =
      std::make_shared<platform::fake::FakeForegroundWindow>();
  std::shared_ptr<platform::fake::FakeClipboard> primary = std::make_shared<platform::fake::FakeClipboard>();
  injection::Injector injector{*clipboard, *keys, clock};
  // Answers of the accessibility reads in order; none once they run out.
  std::deque<std::optional<std::string>> selections;
  std::function<void()> on_selection_read;
  std::size_t selection_reads = 0;
  std::atomic<int> start_cues{0};
  std::atomic<int> stop_cues{0};

  CommandServices services() {
    CommandServices s;
    s.clipboard = clipboard;
    s.keys = keys;
    s.clock = &clock;
    s.processes = processes;
    s.foreground_process = [this] { return foreground; };
    injector.set_paste_target(window, primary);
    s.focused_window_kind = [this] { return injector.focused_window_kind(); };
    s.primary = primary;
    s.read_selected_text = [this]() -> std::optional<std::string> {
      ++selection_reads;
      if (on_selection_read) std::exchange(on_selection_read, nullptr)();
      if (selections.empty()) return std::nullopt;
      auto next = selections.front();
      selections.pop_front();
      return next;
    };
    s.play_start_cue = [this] { ++start_cues; };
    s.play_stop_cue = [this] { ++stop_cues; };
    return s;
  }
};

// The desk installed as the program's services, and the shared state on a headless shell.
class CommandTest : public ::testing::Test {
 public:
  void SetUp() override {
    set_command_services(desk.services());
    use_api("http://127.0.0.1:1");
  }
  void TearDown() override {
    // The run time goes first: it destroys the tasks still suspended and the app handles they
    // hold, so no shell (and no run time) outlives the test on a thread of its own.
    rt.reset();
    set_command_services({});
  }

  // A new shared state, signed in with `jwt` when given, whose web service is at `api_url` (the
  // address is fixed at start-up), on a shell of its own.
  void use_api(const std::string& api_url, std::optional<std::string> jwt = std::nullopt) {
    auto [tx, rx] = runtime::channel<dictation::InjectionRequest>(32);
    state =
        std::make_shared<app::AppState>(app::AppStateInit{.api_url = api_url, .output_queue = std::move(tx)});
    if (jwt) state->account.replace_jwt(std::move(*jwt), app::SpeechTokenCache::keep);
    platform::ShellConfig config;
    config.runtime = std::shared_ptr<runtime::Runtime>(rt.get(), [](runtime::Runtime*) {});  // the test's
    config.managed[std::type_index(typeid(app::AppState))] = state;
    shell = *platform::fake::FakeShell::build(std::move(config), {});
  }
  // The desk's services with a replacement of the selection that only keeps its text in
  // `replaced`.
  CommandServices recording_services() {
    CommandServices services = desk.services();
    services.replace_selection = [this](
                                     std::string_view text, const std::optional<std::string>&,
                                     const std::optional<std::string>&) -> std::expected<void, std::string> {
      replaced.emplace_back(text);
      return {};
    };
    return services;
  }

  platform::AppHandle app() { return shell->handle(); }
  // The events sent so far as "name payload" lines.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& e : shell->events()) out.push_back(e.event + " " + e.payload);
    return out;
  }

  Desk desk;
  std::shared_ptr<runtime::Runtime> rt =
      std::make_shared<runtime::Runtime>(runtime::Runtime::Options{.virtual_time = true});
  std::shared_ptr<app::AppState> state;
  std::shared_ptr<platform::fake::FakeShell> shell;
  std::vector<std::string> replaced;
};

// A speech-token answer whose session URL leads to `speech_url`.
inline std::string token_answer(std::string_view speech_url, std::string_view token,
                                std::string_view query = {}) {
  return fmt::format(R"({{"token":"{}","ws_url":"{}/v3/ws{}","expires_in":60,"provider":"assemblyai"}})",
                     token, speech_url, query);
}

}  // namespace quillo::command_mode::test

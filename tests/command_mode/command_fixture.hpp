#pragma once
// A simulated desktop for command mode: fake clipboard, keys and blocking clock, a scriptable
// foreground process, accessibility answers and process runner, counted cues, and the shared
// state on a headless shell with a virtual-time run time.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "command_mode/command_mode.hpp"
#include "platform/fake/fake_clipboard.hpp"
#include "platform/fake/fake_keys.hpp"
#include "platform/fake/fake_shell.hpp"
#include "platform/fake/manual_clock.hpp"

namespace quillo::command_mode::test {

// Answers every run with the same result and keeps the requests.
class ScriptedProcesses final : public platform::Processes {
 public:
  std::expected<platform::ProcessResult, std::string> answer = platform::ProcessResult{};
  std::vector<platform::ProcessRequest> requests;

  std::expected<platform::ProcessResult, std::string> run(const platform::ProcessRequest& request) override {
    requests.push_back(request);
    return answer;
  }
  std::expected<void, std::string> spawn_detached(const platform::ProcessRequest&) override { return {}; }
};

struct Desk {
  std::shared_ptr<platform::fake::FakeClipboard> clipboard =
      std::make_shared<platform::fake::FakeClipboard>();
  std::shared_ptr<platform::fake::FakeKeySimulator> keys =
      std::make_shared<platform::fake::FakeKeySimulator>();
  platform::fake::ManualClock clock;
  std::shared_ptr<ScriptedProcesses> scripted = std::make_shared<ScriptedProcesses>();
  std::shared_ptr<platform::Processes> processes = scripted;
  std::optional<std::string> foreground;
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
    auto [tx, rx] = runtime::channel<dictation::InjectionRequest>(32);
    state = std::make_shared<app::AppState>(
        app::AppStateInit{.api_url = "http://127.0.0.1:1", .output_queue = std::move(tx)});
    platform::ShellConfig config;
    config.runtime = rt;
    config.managed[std::type_index(typeid(app::AppState))] = state;
    shell = *platform::fake::FakeShell::build(std::move(config), {});
  }
  void TearDown() override { set_command_services({}); }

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
};

}  // namespace quillo::command_mode::test

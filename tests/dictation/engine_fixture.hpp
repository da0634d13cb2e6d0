#pragma once
// A shell, a shared state and a scripted desktop for the dictation engine, on the virtual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "audio/audio.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/fake/fake_foreground.hpp"
#include "platform/fake/fake_shell.hpp"
#include "platform/fake/scripted_audio.hpp"
#include "support/captures_fixture.hpp"
#include "support/desk_audio.hpp"
#include "support/eventually.hpp"
#include "tray/tray_anim.hpp"

namespace quillo::dictation::test {

using platform::fake::EmittedEvent;
using platform::fake::FakeShell;
using platform::fake::ScriptedAudioHost;
using platform::fake::ScriptedDevice;

// The fake shell with a look at each event as it is sent: on the sending thread, inside whatever
// lock the sender holds at that moment.
class ObservedShell : public FakeShell {
 public:
  using FakeShell::FakeShell;
  static std::shared_ptr<ObservedShell> build(platform::ShellConfig config) {
    auto shell = std::make_shared<ObservedShell>(std::move(config), platform::ShellContext{},
                                                 platform::fake::FakeShellOptions{});
    if (!shell->start()) return nullptr;
    return shell;
  }
  // Set and cleared only while no other thread sends.
  std::function<void(std::string_view event, std::string_view payload)> on_emit;

  std::expected<void, std::string> emit(std::string_view event, std::string_view payload) override {
    auto sent = FakeShell::emit(event, payload);
    if (sent && on_emit) on_emit(event, payload);
    return sent;
  }
  std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                           std::string_view payload) override {
    auto sent = FakeShell::emit_to(label, event, payload);
    if (sent && on_emit) on_emit(event, payload);
    return sent;
  }
};

struct EngineTest : ::testing::Test {
  std::shared_ptr<ScriptedAudioHost> host = std::make_shared<ScriptedAudioHost>();
  std::shared_ptr<platform::fake::FakeForegroundWindow> foreground =
      std::make_shared<platform::fake::FakeForegroundWindow>();
  std::shared_ptr<runtime::Runtime> rt =
      std::make_shared<runtime::Runtime>(runtime::Runtime::Options{.virtual_time = true});
  std::shared_ptr<app::AppState> state;
  std::shared_ptr<ObservedShell> shell;
  std::optional<runtime::Receiver<InjectionRequest>> output_receiver;
  // The web service the engine talks to; nothing listens there unless a test sets its own.
  std::string api_url = "http://127.0.0.1:1";

  void SetUp() override {
    platform::set_audio_host(host);
    platform::set_foreground_window(foreground);
    quillo::test::add_desk_audio(*host, 4800);

    auto [tx, rx] = runtime::channel<InjectionRequest>(32);
    output_receiver.emplace(std::move(rx));
    state =
        std::make_shared<app::AppState>(app::AppStateInit{.api_url = api_url, .output_queue = std::move(tx)});
    platform::ShellConfig config;
    // The shell uses the run time without owning it: the engine's tasks hold the shell, so a shell
    // that owned its run time would keep both, and the sessions still waiting, alive after the test.
    config.runtime = std::shared_ptr<runtime::Runtime>(rt.get(), [](runtime::Runtime*) {});
    config.invoke_handler = ipc::invoke_dispatcher;
    config.managed[std::type_index(typeid(app::AppState))] = state;
    shell = ObservedShell::build(std::move(config));
    ASSERT_TRUE(shell);
    platform::TrayConfig tray_config;
    tray_config.id = std::string(tray::tray_id);
    ASSERT_TRUE(shell->build_tray(std::move(tray_config)));
  }
  // Ends the run time, and with it every task the engine left waiting (their frames are
  // destroyed), before the test's devices go; the shell is not used after that.
  void TearDown() override {
    shell->run_main_thread_work();
    EXPECT_EQ(rt.use_count(), 1) << "only the test may own the run time";
    rt.reset();
    audio::wait_for_cues();
    platform::set_audio_host(nullptr);
    platform::set_foreground_window(nullptr);
  }

  platform::AppHandle app() { return shell->handle(); }

  // The `dictation-state` payloads sent so far, without their quotes.
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const EmittedEvent& e : shell->events()) {
      if (e.event == "dictation-state") out.push_back(e.payload.substr(1, e.payload.size() - 2));
    }
    return out;
  }
  std::vector<std::string> payloads(std::string_view event) const {
    std::vector<std::string> out;
    for (const EmittedEvent& e : shell->events()) {
      if (e.event == event) out.push_back(e.payload);
    }
    return out;
  }

  // Runs queued main-thread work; true when the tray shows the idle shape afterwards. The
  // picture is cleared first so that a later check sees only later resets.
  bool tray_was_reset() {
    shell->run_main_thread_work();
    const auto built = shell->tray();
    const bool idle = built && built->icon.rgba == tray::render_tray_icon(tray::tray_idle_shape);
    [[maybe_unused]] auto cleared = shell->set_tray_icon(tray::tray_id, platform::RgbaImage{});
    return idle;
  }

  // Cues played so far: output streams of the speaker (each cue opens one). The cue threads run
  // on their own: wait generously for `expected` of them, then for every cue thread started so
  // far to end, so that an extra cue is counted too.
  std::size_t cues_played(std::size_t expected) const {
    (void)quillo::test::eventually([&] { return host->output_streams().size() >= expected; });
    audio::wait_for_cues();
    return host->output_streams().size();
  }

  // A capture running on the microphone, stored as the dictation's.
  void store_running_capture() {
    auto [live, live_rx] = runtime::channel<audio::AudioChunk>(1024);
    audio::AudioCapture capture(state->captures.input_level());
    ASSERT_TRUE(capture.start(std::nullopt, std::move(live)));
    quillo::test::hold_capture(state->captures, audio::CaptureSlot::dictation, std::move(capture));
    live_receivers.push_back(std::move(live_rx));
  }
  bool capture_stored() { return state->captures.holds(audio::CaptureSlot::dictation); }
  std::vector<runtime::Receiver<audio::AudioChunk>> live_receivers;
};

}  // namespace quillo::dictation::test

#pragma once
// One whole program in one process for end-to-end dictations: the shared state as start-up
// builds it, the command dispatcher and the output worker, the hotkey press and release, the
// loopback web-service and speech doubles, a scripted microphone, a simulated clipboard and a
// simulated focused application whose document receives what Ctrl+V pastes. Used by the
// end-to-end test and by the overhead benchmark, so it depends on no test framework.
#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "app/app_state.hpp"
#include "app/startup.hpp"
#include "audio/audio.hpp"
#include "dictation/output_worker.hpp"
#include "hotkey_actions/bindings.hpp"
#include "injection/injection.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/accessibility.hpp"
#include "platform/fake/fake_accessibility.hpp"
#include "platform/fake/fake_clipboard.hpp"
#include "platform/fake/fake_foreground.hpp"
#include "platform/fake/fake_shell.hpp"
#include "platform/fake/scripted_audio.hpp"
#include "platform/paths.hpp"
#include "support/desk_audio.hpp"
#include "support/eventually.hpp"
#include "support/speech_double.hpp"
#include "support/startup_state.hpp"
#include "support/web_double.hpp"
#include "tray/tray.hpp"

namespace quillo::dictation::test {

// The application with the focus: Ctrl+V inserts the clipboard's text at the end of its
// document, Shift+Insert (as a terminal takes it) the PRIMARY selection's. It reports no key as
// held, so the paste releases no modifier.
class FocusedApplication final : public platform::KeySimulator {
 public:
  FocusedApplication(platform::Clipboard& clipboard, platform::Clipboard& primary, std::string document = {})
      : clipboard_(clipboard), primary_(primary), document_(std::move(document)) {}

  std::string name() const override { return "focused-app"; }
  bool is_key_down(platform::VirtualKey) override { return false; }
  std::expected<std::unique_ptr<platform::KeySession>, std::string> open_session() override {
    return std::make_unique<Session>(*this);
  }

  std::string document() {
    std::lock_guard lock(mutex_);
    return document_;
  }
  std::size_t pastes() {
    std::lock_guard lock(mutex_);
    return pastes_;
  }
  // Runs after each paste, on the pasting thread.
  std::function<void()> on_paste;

 private:
  class Session final : public platform::KeySession {
   public:
    explicit Session(FocusedApplication& app) : app_(app) {}
    std::expected<void, std::string> key_down(platform::VirtualKey key) override {
      if (key == platform::vk::control) control_ = true;
      if (key == platform::vk::shift) shift_ = true;
      if (key == platform::vk::insert && shift_ && !control_) app_.paste(app_.primary_);
      return {};
    }
    std::expected<void, std::string> key_up(platform::VirtualKey key) override {
      if (key == platform::vk::control) control_ = false;
      if (key == platform::vk::shift) shift_ = false;
      return {};
    }
    std::expected<void, std::string> click_char(char32_t c) override {
      if (control_ && (c == U'v' || c == U'V')) app_.paste(app_.clipboard_);
      return {};
    }
    void close() override { control_ = shift_ = false; }

   private:
    FocusedApplication& app_;
    bool control_ = false;
    bool shift_ = false;
  };

  void paste(platform::Clipboard& selection) {
    auto text = selection.get_text();
    {
      std::lock_guard lock(mutex_);
      if (text && *text) document_ += **text;
      ++pastes_;
    }
    if (on_paste) on_paste();
  }

  platform::Clipboard& clipboard_;
  platform::Clipboard& primary_;
  std::mutex mutex_;
  std::string document_;
  std::size_t pastes_ = 0;
};

// `seconds` of a 220 Hz tone at 16 kHz, as the microphone's 10 ms buffers.
inline std::vector<platform::fake::ScriptedBuffer> spoken_audio(double seconds) {
  std::vector<platform::fake::ScriptedBuffer> buffers;
  const auto frames = static_cast<std::size_t>(seconds * 16000);
  std::vector<std::int16_t> buffer;
  for (std::size_t i = 0; i < frames; ++i) {
    buffer.push_back(static_cast<std::int16_t>(8000 * std::sin(2 * 3.14159265358979 * 220 * i / 16000.0)));
    if (buffer.size() == 160) buffers.push_back(std::exchange(buffer, {}));
  }
  if (!buffer.empty()) buffers.push_back(std::move(buffer));
  return buffers;
}

inline std::string turn_message(std::string_view text, bool end, bool formatted) {
  return fmt::format(
      R"({{"type":"Turn","turn_order":0,"end_of_turn":{},"turn_is_formatted":{},"transcript":"{}","language_code":"en","end_of_turn_confidence":0.9,"words":[]}})",
      end, formatted, text);
}

// The speech double's turns for one dictation: a partial while audio arrives, the formatted final
// once ForceEndpoint came, the closing figures at once after it (so no wait of the session's own
// applies), and a normal close after Terminate.
inline quillo::test::SpeechScript dictation_script(std::string final_text,
                                                   std::size_t frames_before_partial = 1) {
  return quillo::test::SpeechScript()
      .send_text(R"({"type":"Begin","id":"e2e","expires_at":4102444800})")
      .wait_for_binary(frames_before_partial)
      .send_text(turn_message("hello", false, false))
      .wait_for_text("ForceEndpoint")
      .send_text(turn_message(final_text, true, true))
      .send_text(R"({"type":"Termination","audio_duration_seconds":1.5,"session_duration_seconds":1.5})")
      .wait_for_text("Terminate")
      .close(1000);
}

// Real time for the paste's waits and the delayed clipboard restore, whose later jobs end with
// the rig: `stop` drops the ones not yet due and joins their threads (a restore due after the
// rig would reach a clipboard that is gone).
class RigClock final : public platform::BlockingClock {
 public:
  ~RigClock() override { stop(); }

  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(Duration duration) override { std::this_thread::sleep_for(duration); }
  void run_later(Duration delay, std::function<void()> job) override {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    threads_.emplace_back([this, due = now() + delay, job = std::move(job)] {
      {
        std::unique_lock lock(mutex_);
        if (changed_.wait_until(lock, due, [this] { return stopped_; })) return;
      }
      job();
    });
  }
  void stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      threads.swap(threads_);
    }
    changed_.notify_all();
    for (auto& t : threads) t.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

struct RigOptions {
  std::vector<platform::fake::ScriptedBuffer> speech = spoken_audio(1.5);
  std::string document = "Dear team,";  // the focused field's text, the caret at its end
  // What reading the field gives instead of the document (a placeholder it shows), if anything.
  std::optional<std::string> shown_text;
  std::string user_clipboard = "user's own text";
  // The paste's waits and the clipboard restore; the real clock when none.
  platform::BlockingClock* clock = nullptr;
  bool quiet_log = false;
  // The microphone's host in place of the scripted one (speak() needs the scripted one).
  std::shared_ptr<platform::AudioHost> audio_host;
  // How long stopping the scripted microphone takes.
  std::chrono::milliseconds mic_stop_time{0};
  // The focused window's class names (X11's WM_CLASS), which pick the paste keys; with them the
  // injector also has a PRIMARY selection. None: every paste is Ctrl+V.
  std::vector<std::string> window_classes;
};

class WholeDictationRig {
 public:
  explicit WholeDictationRig(RigOptions options = {})
      : options_(std::move(options)),
        root_(std::filesystem::temp_directory_path() /
              ("quillo-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(next_rig_id()))),
        app_keys_(clipboard_, *primary_, options_.document),
        injector_(std::make_shared<injection::Injector>(
            clipboard_, app_keys_,
            options_.clock ? *options_.clock : static_cast<platform::BlockingClock&>(clock_))) {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    platform::set_folder_root_for_testing(root_);

    if (options_.audio_host) {
      platform::set_audio_host(options_.audio_host);
    } else {
      quillo::test::add_desk_audio(*host_, 480, options_.mic_stop_time);
      platform::set_audio_host(host_);
    }

    foreground_->set_current(platform::ForegroundInfo{.title = u"Letter - Editor",
                                                      .process_path = u"C:\\Apps\\Editor.exe",
                                                      .process_id = 4242,
                                                      .rect = platform::ScreenRect{0, 0, 800, 600},
                                                      .window_classes = options_.window_classes});
    platform::set_foreground_window(foreground_);
    if (!options_.window_classes.empty()) injector_->set_paste_target(foreground_, primary_);
    const std::string shown = options_.shown_text.value_or(options_.document);
    const std::size_t caret = shown.size();  // ASCII texts only
    accessibility_->focus(accessibility_->add({.process_id = 4242, .text = shown, .caret = caret}));
    platform::set_accessibility(accessibility_);
    clipboard_.copy_text(options_.user_clipboard);
    injection::set_injector(injector_);

    web_.set_default(quillo::test::Answer::json(200, "{}"));
    web_.script("POST", "/stt/token", quillo::test::Answer::json(200, token_body()));
    web_.script("POST", "/usage/report", quillo::test::Answer::json(200, R"({"words_this_week":42})"));

    auto built = quillo::test::startup_state(web_.base_url());
    state_ = std::move(built.state);
    state_->account.replace_jwt(std::string("jwt-e2e"), app::SpeechTokenCache::keep);
    platform::ShellConfig shell_config;
    // The rig owns the run time and ends it itself: tasks hold the app handle, which holds the
    // shell's configuration, so a shared run time there would keep itself alive.
    shell_config.runtime = std::shared_ptr<runtime::Runtime>(rt_.get(), [](runtime::Runtime*) {});
    shell_config.invoke_handler = ipc::invoke_dispatcher;
    shell_config.managed[std::type_index(typeid(app::AppState))] = state_;
    platform::ShellContext context;
    context.windows = {platform::WindowConfig{.label = "main"},
                       platform::WindowConfig{.label = "quillo-bar"}};
    shell_ = *platform::fake::FakeShell::build(std::move(shell_config), context);
    platform::TrayConfig tray_config;
    tray_config.id = std::string(tray::tray_id);
    (void)shell_->build_tray(std::move(tray_config));
    worker_ = rt_->spawn(dictation_output_task(shell_->handle(), std::move(built.insertions)));
  }

  ~WholeDictationRig() {
    shell_->run_main_thread_work();
    // Stops what the rig started: the output task, the cue threads and the run time, whose end
    // destroys every task still on it (before the doubles and the fakes they use go).
    worker_->abort();
    worker_->wait();
    worker_.reset();
    audio::wait_for_cues();
    rt_.reset();
    clock_.stop();
    injection::set_injector(nullptr);
    platform::set_accessibility(nullptr);
    platform::set_foreground_window(nullptr);
    platform::set_audio_host(nullptr);
    platform::set_folder_root_for_testing({});
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // The token answer, leading to the speech double.
  std::string token_body() const {
    return fmt::format(
        R"({{"token":"tok-e2e","ws_url":"{}/v3/ws?sample_rate=16000","expires_in":60,"provider":"assemblyai","vocabulary":[]}})",
        speech_.url());
  }

  // The microphone's audio of the running capture, one 10 ms buffer every 10 ms (as fast as a
  // real device; faster would overrun the capture's queue). Blocks until all is delivered.
  bool speak() {
    const auto streams = host_->streams();
    if (streams.empty()) return false;
    auto stream = streams.back();
    const auto begin = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < options_.speech.size(); ++i) {
      std::this_thread::sleep_until(begin + i * std::chrono::milliseconds(10));
      stream.push(options_.speech[i]);
    }
    return stream.wait_delivered();
  }

  // The dictation hotkey, pressed and released as the keyboard hook reports them.
  void press() { hotkey_actions::on_dictation_hotkey_press(shell_->handle()); }
  void release() { hotkey_actions::on_dictation_hotkey_release(shell_->handle()); }

  // Waits (real time) until `done` holds; false after `limit`.
  static bool wait_until(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return quillo::test::eventually(done, limit);
  }
  // Events named `name` sent so far.
  std::vector<std::string> payloads(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& e : shell_->events()) {
      if (e.event == name) out.push_back(e.payload);
    }
    return out;
  }
  // Every event name in order, without the level meter's.
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& e : shell_->events()) {
      if (e.event != "audio-level")
        out.push_back(e.event == "dictation-state" ? e.event + " " + e.payload : e.event);
    }
    return out;
  }
  bool is_idle() const { return state_->dictation.dictation_state().is_idle(); }

  const std::filesystem::path& root() const { return root_; }
  app::AppState& state() { return *state_; }
  platform::fake::FakeShell& shell() { return *shell_; }
  platform::AppHandle app() { return shell_->handle(); }
  quillo::test::WebDouble& web() { return web_; }
  quillo::test::SpeechDouble& speech() { return speech_; }
  platform::fake::FakeClipboard& clipboard() { return clipboard_; }
  platform::fake::FakeForegroundWindow& foreground() { return *foreground_; }
  FocusedApplication& focused_app() { return app_keys_; }
  runtime::Runtime& runtime() { return *rt_; }

 private:
  static int next_rig_id() {
    static std::atomic<int> id{0};
    return ++id;
  }

  RigOptions options_;
  std::filesystem::path root_;
  std::shared_ptr<platform::fake::ScriptedAudioHost> host_ =
      std::make_shared<platform::fake::ScriptedAudioHost>();
  std::shared_ptr<platform::fake::FakeForegroundWindow> foreground_ =
      std::make_shared<platform::fake::FakeForegroundWindow>();
  std::shared_ptr<platform::fake::FakeAccessibility> accessibility_ =
      std::make_shared<platform::fake::FakeAccessibility>();
  platform::fake::FakeClipboard clipboard_;
  std::shared_ptr<platform::fake::FakeClipboard> primary_ = std::make_shared<platform::fake::FakeClipboard>();
  RigClock clock_;
  FocusedApplication app_keys_;
  std::shared_ptr<injection::Injector> injector_;
  quillo::test::WebDouble web_;
  quillo::test::SpeechDouble speech_;
  std::unique_ptr<runtime::Runtime> rt_ = std::make_unique<runtime::Runtime>();
  std::shared_ptr<app::AppState> state_;
  std::shared_ptr<platform::fake::FakeShell> shell_;
  std::optional<runtime::TaskHandle<void>> worker_;
};

}  // namespace quillo::dictation::test

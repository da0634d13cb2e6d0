// The microphone commands, the effective-mic event and the cancelling of a pre-warmed capture.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "app/audio_commands.hpp"
#include "log/log.hpp"
#include "platform/fake/fake_shell.hpp"
#include "platform/fake/scripted_audio.hpp"
#include "support/captures_fixture.hpp"
#include "support/eventually.hpp"

namespace quillo::app {
namespace {

using platform::InputConfigRange;
using platform::SampleFormat;
using platform::fake::ScriptedAudioHost;
using platform::fake::ScriptedDevice;

// Each device offers one format, 16-bit samples at 16000 Hz, so a test that opens it knows the
// rate in advance. A nullopt name stands for a device that reports none.
ScriptedDevice named(std::optional<std::string> name) {
  ScriptedDevice d;
  d.name = std::move(name);
  d.configs = {InputConfigRange{1, 16000, 16000, SampleFormat::i16}};
  return d;
}

// The scripted host is installed process-wide before the state is built, and TearDown takes it out
// so that a later test does not find these devices. The fixture keeps its own pointer, so a test
// can add devices or script failures after SetUp.
struct AudioCommandsTest : ::testing::Test {
  std::shared_ptr<ScriptedAudioHost> host = std::make_shared<ScriptedAudioHost>();
  std::unique_ptr<AppState> state;

  void SetUp() override {
    platform::set_audio_host(host);
    // rx is a local, so the receiving end is gone once SetUp returns; tests on this fixture cannot
    // count on the insertion queue taking requests.
    auto [tx, rx] = runtime::channel<dictation::InjectionRequest>(32);
    AppStateInit init{
        .api_url = "http://127.0.0.1:1", .hotkeys = {}, .output_queue = std::move(tx), .vocabulary = {}};
    state = std::make_unique<AppState>(std::move(init));
  }
  void TearDown() override { platform::set_audio_host(nullptr); }

  // A Bluetooth default together with a built-in array is the combination that triggers the
  // auto-split. The nameless device and the two equal names serve the listing: the first is left
  // out, while both duplicates stay.
  void headset_and_array() {
    host->set_default_input(host->add_device(named("WH-1000XM4")));
    host->add_device(named("USB Mic"));
    host->add_device(named(std::nullopt));
    host->add_device(named("USB Mic"));
    host->add_device(named("Microphone Array (Realtek)"));
  }
};

TEST_F(AudioCommandsTest, EffectiveMicEventCarriesTheAutoSplit) {
  headset_and_array();
  auto shell = platform::fake::FakeShell::build({}, {});
  ASSERT_TRUE(shell);
  log::Capture logs;
  // No device has been stored, so the choice is nullopt and the auto-split is free to replace the
  // default; overridden in the event says that it did.
  const audio::EffectiveMic mic = audio::select_input_device(get_audio_device(*state));
  emit_effective_mic((*shell)->handle(), mic);
  const std::vector<platform::fake::EmittedEvent> expected = {
      {"", "effective-mic",
       R"j({"name":"Microphone Array (Realtek)","mic_type":"builtin","overridden":true})j"}};
  EXPECT_EQ((*shell)->events(), expected);
  EXPECT_TRUE(logs.contains(
      log::Level::info,
      "Auto-split: Bluetooth default 'WH-1000XM4' \u2192 using built-in 'Microphone Array (Realtek)'"));

  (*shell)->fail("emit", "no windows");
  emit_effective_mic((*shell)->handle(), mic);  // the failure is ignored
}

TEST_F(AudioCommandsTest, ListsEveryReadableDeviceInOrder) {
  headset_and_array();
  const auto list = list_audio_devices();
  ASSERT_TRUE(list);
  EXPECT_EQ(json::dump_compact(*list),
            R"j({"devices":[{"name":"WH-1000XM4"},{"name":"USB Mic"},{"name":"USB Mic"},)j"
            R"j({"name":"Microphone Array (Realtek)"}],"effective_default":"Microphone Array (Realtek)"})j");

  host->fail_device_list("host is gone");
  const auto failed = list_audio_devices();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to list devices: host is gone");
}

TEST_F(AudioCommandsTest, StoresTheChosenDeviceAsGiven) {
  EXPECT_EQ(get_audio_device(*state), std::nullopt);
  for (const std::optional<std::string>& name :
       {std::optional<std::string>("Gone Mic"), std::optional<std::string>(""),
        std::optional<std::string>()}) {
    set_audio_device(*state, name);
    EXPECT_EQ(get_audio_device(*state), name);
  }
  // An empty choice is reported as chosen, so the auto-split does not apply to it.
  headset_and_array();
  set_audio_device(*state, "");
  const auto mic = audio::select_input_device(get_audio_device(*state));
  EXPECT_EQ(mic.name, "");
  EXPECT_FALSE(mic.overridden);
}

TEST_F(AudioCommandsTest, CancelPrewarmStopsAndReleasesTheRecord) {
  runtime::Runtime rt;
  log::Capture logs;
  // Cancelling with nothing held still advances the generation, but logs nothing.
  state->captures.cancel_prewarm(rt);
  EXPECT_EQ(state->captures.prewarm_generation(), 1u);
  EXPECT_TRUE(logs.records().empty());

  host->set_default_input(host->add_device(named("USB Mic")));
  auto [tx, rx] = runtime::channel<audio::AudioChunk>(1024);
  auto [tx2, rx2] = runtime::channel<audio::AudioChunk>(1024);
  audio::AudioCapture capture(state->captures.input_level());
  // tx and tx2 stay in scope so that is_closed() can show later that the record's receivers were
  // destroyed.
  const auto rate = capture.start(std::nullopt, tx, tx2);
  ASSERT_TRUE(rate);
  quillo::test::hold_prewarmed(state->captures,
                               audio::PrewarmedAudio{runtime::now(), *rate, std::nullopt, std::move(rx2),
                                                     std::move(rx), std::move(capture)});
  // Read after the record is stored, so the check below measures the cancel alone. Clearing the
  // log likewise drops what starting the capture wrote.
  const std::uint64_t held_generation = state->captures.prewarm_generation();
  logs.clear();
  state->captures.cancel_prewarm(rt);
  EXPECT_EQ(state->captures.prewarm_generation(), held_generation + 1);
  EXPECT_FALSE(state->captures.prewarm_held());
  EXPECT_TRUE(logs.contains(log::Level::info, "Pre-warm audio cancelled"));
  // Halted at once, the device stopped on the blocking pool.
  ASSERT_TRUE(test::eventually([&] { return logs.count("Audio capture stopped") == 1u; }));
  EXPECT_EQ(logs.count_containing("force-stopping"), 0u);
  EXPECT_TRUE(host->streams().back().stopped());
  EXPECT_TRUE(test::eventually([&] { return tx.is_closed() && tx2.is_closed(); }))
      << "both receivers were released";
}

}  // namespace
}  // namespace quillo::app

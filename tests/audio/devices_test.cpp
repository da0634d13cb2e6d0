// Microphone kinds, the effective microphone with the Bluetooth auto-split, and the device list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/audio.hpp"
#include "log/log.hpp"
#include "platform/fake/scripted_audio.hpp"

namespace quillo::audio {
namespace {

using platform::InputConfigRange;
using platform::SampleFormat;
using platform::fake::ScriptedAudioHost;
using platform::fake::ScriptedDevice;
using ::testing::ElementsAre;

// Runs the microphone classification, selection and listing code against a scripted host, so the
// results don't depend on the machine's own sound devices. The tests build devices with named(),
// add them to a ScriptedAudioHost and pass the id that add_device returns to set_default_input. A
// nullopt name plays a device whose name cannot be read. Where logging is checked, the
// log::Capture has to exist before the call under test.
ScriptedDevice named(std::optional<std::string> name) {
  ScriptedDevice d;
  d.name = std::move(name);
  d.configs = {InputConfigRange{1, 16000, 48000, SampleFormat::i16}};
  return d;
}

TEST(ClassifyMic, ByNameFragments) {
  struct Case {
    const char* name;
    const char* kind;
  };
  // Matching ignores case: "AirPods Pro" and "AIRPODS" both give "bluetooth". A name that hits
  // neither table, the empty one included, falls through to "other".
  const Case cases[] = {
      {"AirPods Pro", "bluetooth"},
      {"AIRPODS", "bluetooth"},
      {"Headset (WH-1000XM4 Hands-Free)", "bluetooth"},
      {"Galaxy Buds2", "bluetooth"},
      {"Poly Voyager", "bluetooth"},
      {"Microphone Array (Realtek(R) Audio)", "builtin"},
      {"Internal Microphone", "builtin"},
      {"MacBook Pro Microphone", "builtin"},
      {"Jabra Evolve with Built-in Mic", "bluetooth"},  // the Bluetooth table is searched first
      {"Builtin Mic", "other"},                         // "builtin" is not one of the fragments
      {"USB Audio Device", "other"},
      {"", "other"},
      {"BLUETOOTH İnput", "bluetooth"},  // full Unicode lower-casing of the rest leaves it intact
  };
  for (const auto& c : cases) EXPECT_EQ(classify_mic(c.name), c.kind) << c.name;
}

TEST(SelectInputDevice, ChosenDefaultAndAutoSplit) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> devices;
    // An index into `devices`, not a host id; the loop translates it through `ids`. With nullopt
    // no default is set on the host.
    std::optional<std::size_t> default_index;
    // nullopt means "follow the default"; an empty string still counts as a choice and comes back
    // as it is, with type "other".
    std::optional<std::string> chosen;
    bool list_fails;
    EffectiveMic expected;
    // True in just the rows that expect `overridden`, so the log line and the flag have to agree.
    bool logs_split;
  };
  const std::string headset = "Headset (WH-1000XM4)";
  const std::string array = "Microphone Array (Realtek)";
  // In the first row the default is the headset, a Bluetooth device; "USB Mic" is passed over and
  // `array` wins over the later "Internal Mic", so list order decides. When the list cannot be
  // read, the headset stays in use instead of the selection failing.
  const std::vector<Case> cases = {
      {"Bluetooth default, built-in present: split",
       {headset, "USB Mic", array, "Internal Mic"},
       0,
       std::nullopt,
       false,
       {array, "builtin", true},
       true},
      {"Bluetooth default, no built-in",
       {headset, "USB Mic"},
       0,
       std::nullopt,
       false,
       {headset, "bluetooth", false},
       false},
      {"Bluetooth default, list unreadable",
       {headset, array},
       0,
       std::nullopt,
       true,
       {headset, "bluetooth", false},
       false},
      {"a chosen Bluetooth device is never split",
       {headset, array},
       0,
       headset,
       false,
       {headset, "bluetooth", false},
       false},
      {"a chosen name is not looked up", {array}, 0, "Gone Mic", false, {"Gone Mic", "other", false}, false},
      {"a chosen empty name", {array}, 0, "", false, {"", "other", false}, false},
      {"built-in default", {array, headset}, 0, std::nullopt, false, {array, "builtin", false}, false},
      {"no default device", {array}, std::nullopt, std::nullopt, false, {"", "other", false}, false},
      {"unreadable default name", {std::nullopt, array}, 0, std::nullopt, false, {"", "other", false}, false},
      {"an unreadable device is passed over",
       {headset, std::nullopt, array},
       0,
       std::nullopt,
       false,
       {array, "builtin", true},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedAudioHost host;
    std::vector<std::uint64_t> ids;
    for (const auto& n : c.devices) ids.push_back(host.add_device(named(n)));
    if (c.default_index) host.set_default_input(ids[*c.default_index]);
    if (c.list_fails) host.fail_device_list("no list");
    // Made anew for each row, so that the count below covers this row's selection alone.
    log::Capture logs;
    const EffectiveMic mic = select_input_device(c.chosen, host);
    EXPECT_EQ(mic.name, c.expected.name);
    EXPECT_EQ(mic.mic_type, c.expected.mic_type);
    EXPECT_EQ(mic.overridden, c.expected.overridden);
    EXPECT_EQ(logs.count_containing("Auto-split"), c.logs_split ? 1u : 0u);
  }
}

TEST(SelectInputDevice, LogsTheSplit) {
  ScriptedAudioHost host;
  host.set_default_input(host.add_device(named("WH-1000XM4")));
  host.add_device(named("Microphone Array (Realtek)"));
  log::Capture logs;
  select_input_device(std::nullopt, host);
  const auto records = logs.records();
  // ASSERT, because records[0] below needs a record to exist; the exact count also rules out a
  // second message.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::info);
  EXPECT_EQ(records[0].target, "quillovoice_lib::audio");
  // The three escaped bytes are the UTF-8 form of the arrow U+2192.
  EXPECT_EQ(
      records[0].message,
      "Auto-split: Bluetooth default 'WH-1000XM4' \xE2\x86\x92 using built-in 'Microphone Array (Realtek)'");
}

TEST(ListAudioDevices, KeepsOrderAndDuplicatesAndSkipsUnreadableNames) {
  ScriptedAudioHost host;
  host.set_default_input(host.add_device(named("WH-1000XM4")));
  host.add_device(named("USB Mic"));
  host.add_device(named(std::nullopt));
  host.add_device(named("USB Mic"));
  host.add_device(named("Microphone Array (Realtek)"));
  ScriptedDevice speaker = named("Speakers");
  // named() gave the speaker an input configuration too, so this flag is what has to keep it off
  // the list.
  speaker.output_only = true;
  host.add_device(speaker);

  const auto list = list_audio_devices(host);
  ASSERT_TRUE(list);
  EXPECT_THAT(list->devices, ElementsAre("WH-1000XM4", "USB Mic", "USB Mic", "Microphone Array (Realtek)"));
  // The effective default is the result of the auto-split, not the system default, which is
  // "WH-1000XM4" here.
  EXPECT_EQ(list->effective_default, "Microphone Array (Realtek)");

  // The devices stay in place, so the failure comes from the listing alone; the host's reason must
  // appear after the fixed prefix.
  host.fail_device_list("host gone");
  const auto failed = list_audio_devices(host);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to list devices: host gone");
}

}  // namespace
}  // namespace quillo::audio

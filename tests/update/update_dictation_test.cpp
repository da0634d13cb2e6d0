// The preparation against a real push-to-talk dictation: the whole program in one process on the
// real clock (the loopback services, a scripted microphone, a focused application).
#include <algorithm>
#include <future>

#include <gtest/gtest.h>

#include "dictation/whole_dictation_rig.hpp"

namespace quillo::update {
namespace {

using namespace std::chrono_literals;
using dictation::test::WholeDictationRig;

TEST(UpdatePreparation, StopsAPushToTalkRecordingWhoseTextIsStillPastedBeforeTheAnswer) {
  WholeDictationRig rig;
  rig.speech().set_script(dictation::test::dictation_script("Hello from the test."));
  rig.press();
  ASSERT_TRUE(
      WholeDictationRig::wait_until([&] { return rig.state().dictation.dictation_state().is_recording(); }));
  ASSERT_TRUE(rig.speak());
  ASSERT_TRUE(WholeDictationRig::wait_until([&] {
    const auto connections = rig.speech().connections();
    return !connections.empty() &&
           connections[0].audio_bytes() + 6400 > 48000;  // all but the sender's last chunk
  }));

  // The page's call, with the hotkey still held.
  auto answer = std::async(std::launch::async, [&] {
    return rig.shell().invoke("prepare_for_update", json::OrderedJson::object());
  });
  ASSERT_TRUE(WholeDictationRig::wait_until([&] {
    const auto states = rig.payloads("dictation-state");
    return std::find(states.begin(), states.end(), "\"processing\"") != states.end();
  }));
  EXPECT_TRUE(rig.is_idle());
  EXPECT_EQ(rig.shell().invoke("start_dictation", json::OrderedJson::object()).error(),
            "Update in progress — please wait");

  // The stopped dictation's background work goes on and pastes its text while the wait runs.
  ASSERT_TRUE(WholeDictationRig::wait_until([&] { return rig.focused_app().pastes() == 1; }));
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout) << "answered before the 8 s wait ended";
  EXPECT_NE(rig.focused_app().document().find("Hello from the test."), std::string::npos);
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(answer.get().has_value());
  rig.release();  // a release after the stop changes nothing
  EXPECT_TRUE(rig.state().update.in_progress());
}

}  // namespace
}  // namespace quillo::update

#pragma once
// What every AudioHost backend must do, as one value-parameterised suite: the tests are in
// audio_host_contract_test.cpp, and each backend instantiates them with a factory of its own
// (the scripted host there, PortAudio under the PulseAudio test server in portaudio/).
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/audio_host.hpp"

namespace quillo::audio {

struct AudioHostBackend {
  std::string name;  // shows in the test names
  // A host with a default input device and a default output device, or why there is none here
  // (the tests then skip).
  std::function<std::expected<std::shared_ptr<platform::AudioHost>, std::string>()> make;
};

class AudioHostContract : public ::testing::TestWithParam<AudioHostBackend> {
 protected:
  void SetUp() override {
    auto made = GetParam().make();
    if (!made) GTEST_SKIP() << GetParam().name << ": " << made.error();
    host = std::move(*made);
  }
  std::shared_ptr<platform::AudioHost> host;
};

inline std::string backend_name(const ::testing::TestParamInfo<AudioHostBackend>& info) {
  return info.param.name;
}

}  // namespace quillo::audio

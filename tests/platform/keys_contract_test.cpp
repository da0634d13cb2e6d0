#include <functional>
#include <string>

#include "platform/fake/fake_keys.hpp"
#include "platform/input_contract.hpp"
#include "text/text.hpp"

namespace quillo::platform::contract {
namespace {

// The simulated key simulator. Its focused application types what arrives: a letter key as that
// letter (its layout has the lower-case letters), a Unicode entry as its character.
struct FakeKeysDriver {
  fake::FakeKeySimulator fake;
  KeySimulator& keys() { return fake; }
  std::string received() {
    std::string typed;
    for (const auto& e : fake.events()) {
      if (e.kind == fake::FakeKeySimulator::Event::Kind::down && e.key >= 'A' && e.key <= 'Z') {
        typed += static_cast<char>(e.key - 'A' + 'a');
      } else if (e.kind == fake::FakeKeySimulator::Event::Kind::unicode_down) {
        text::append_utf8(typed, e.character);
      }
    }
    return typed;
  }
  void hold(VirtualKey key, bool down) { fake.hold(key, down); }
  bool eventually(const std::function<bool()>& check) { return check(); }
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Simulated, KeySimulatorContract, FakeKeysDriver);

}  // namespace quillo::platform::contract

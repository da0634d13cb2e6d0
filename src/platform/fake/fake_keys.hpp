#pragma once
// A simulated input simulator: a keyboard layout (characters to virtual keys), the keys the
// user holds, a record of every event its sessions send, in order, and of every key-state
// query, and failures that can be set for any step. Thread-safe.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/keys.hpp"

namespace quillo::platform::fake {

class FakeKeySimulator final : public KeySimulator {
 public:
  // One event as the system received it: a key going down or up, or a Unicode character
  // entered (down and up) where the layout has no key for it.
  struct Event {
    enum class Kind { down, up, unicode_down, unicode_up };
    Kind kind;
    VirtualKey key = 0;      // down, up
    char32_t character = 0;  // unicode_down, unicode_up
    bool operator==(const Event&) const = default;
  };
  // A step that fails with `message`: opening a session, or one key operation.
  struct Failure {
    enum class Step { open, key_down, key_up, click };
    Step step;
    VirtualKey key = 0;      // key_down, key_up
    char32_t character = 0;  // click
    std::string message;
  };

  FakeKeySimulator();

  std::string name() const override { return "fake-keys"; }
  std::expected<std::unique_ptr<KeySession>, std::string> open_session() override;
  bool is_key_down(VirtualKey key) override;

  // The user presses or releases a key on the physical keyboard.
  void hold(VirtualKey key, bool down = true);
  // The layout has no key for `c`, so clicks of it are entered as Unicode.
  void remove_from_layout(char32_t c);
  void fail(Failure failure);

  std::vector<Event> events();
  std::vector<VirtualKey> queries();
  void clear_records();

  // Used by the sessions.
  std::expected<void, std::string> send(const Event& event, Failure::Step step, char32_t character = 0);
  std::optional<VirtualKey> layout_key(char32_t c);

 private:
  std::mutex mutex_;
  std::map<char32_t, VirtualKey> layout_;
  std::set<VirtualKey> down_;
  std::vector<Failure> failures_;
  std::vector<Event> events_;
  std::vector<VirtualKey> queries_;
};

// Shorthands for expected event lists.
FakeKeySimulator::Event key_down(VirtualKey key);
FakeKeySimulator::Event key_up(VirtualKey key);

}  // namespace quillo::platform::fake

/*
 * Simulates typing: sessions turn key operations into events and pass them to the simulator that
 * opened them, which either refuses an event or records it and updates the set of keys that are
 * down. User holds and injected keys share that set, so is_key_down sees both. A session remembers
 * the keys it pressed and releases them on close. It refers to the simulator without owning it, so
 * the simulator must outlive its sessions.
 */
#include "platform/fake/fake_keys.hpp"

#include <algorithm>
#include <utility>

#include "platform/fake/modifier_sides.hpp"

namespace quillo::platform::fake {
namespace {

using Event = FakeKeySimulator::Event;
using Step = FakeKeySimulator::Failure::Step;

class FakeKeySession final : public KeySession {
 public:
  explicit FakeKeySession(FakeKeySimulator& owner) : owner_(owner) {}
  // A session dropped without close still releases its keys.
  ~FakeKeySession() override { close(); }

  std::expected<void, std::string> key_down(VirtualKey key) override {
    auto sent = owner_.send({Event::Kind::down, key}, Step::key_down);
    // A repeated press sends another event but is remembered once, so close sends a single release
    // for it. A refused press is not remembered.
    if (sent && std::find(held_.begin(), held_.end(), key) == held_.end()) held_.push_back(key);
    return sent;
  }

  std::expected<void, std::string> key_up(VirtualKey key) override {
    auto sent = owner_.send({Event::Kind::up, key}, Step::key_up);
    // After a refused release the key stays in the list, and close tries it again.
    if (sent) std::erase(held_, key);
    return sent;
  }

  std::expected<void, std::string> click_char(char32_t c) override {
    if (const auto key = owner_.layout_key(c)) {
      // A click failure is tested on the down half and matches the character, so it works the same
      // whether the character has a key or goes as Unicode. The up half can fail only as a key_up
      // step.
      if (auto down = owner_.send({Event::Kind::down, *key}, Step::click, c); !down) return down;
      return owner_.send({Event::Kind::up, *key}, Step::key_up);
    }
    if (auto down = owner_.send({Event::Kind::unicode_down, 0, c}, Step::click, c); !down) return down;
    return owner_.send({Event::Kind::unicode_up, 0, c}, Step::key_up);
  }

  void close() override {
    // The exchange empties the list before sending, so a second close, such as the destructor's
    // after an explicit one, sends nothing. Errors are dropped because close has no way to return
    // them.
    for (VirtualKey key : std::exchange(held_, {})) (void)owner_.send({Event::Kind::up, key}, Step::key_up);
  }

 private:
  FakeKeySimulator& owner_;
  std::vector<VirtualKey> held_;  // pressed through this session and not released, in press order
};

bool matches(const FakeKeySimulator::Failure& failure, const Event& event, Step step, char32_t character) {
  if (failure.step != step) return false;
  // Clicks compare the character and the key steps compare the virtual key; the failure's other
  // field is ignored.
  if (step == Step::click) return failure.character == character;
  return failure.key == event.key;
}

}  // namespace

FakeKeySimulator::FakeKeySimulator() {
  // Maps a to z onto 0x41 to 0x5A, so 'c' gives 0x43. Other characters, capitals included, have no
  // entry and are entered as Unicode.
  for (char32_t c = U'a'; c <= U'z'; ++c) layout_[c] = static_cast<VirtualKey>(0x41 + (c - U'a'));
}

std::expected<std::unique_ptr<KeySession>, std::string> FakeKeySimulator::open_session() {
  {
    std::lock_guard lock(mutex_);
    for (const Failure& failure : failures_) {
      // Failures stay in the list once set, so each later attempt to open fails as well.
      if (failure.step == Step::open) return std::unexpected(failure.message);
    }
  }
  return std::make_unique<FakeKeySession>(*this);
}

bool FakeKeySimulator::is_key_down(VirtualKey key) {
  std::lock_guard lock(mutex_);
  // Each question is recorded, repeats included, whatever the answer is.
  queries_.push_back(key);
  return is_down_with_sides(key, [&](VirtualKey k) { return down_.contains(k); });
}

void FakeKeySimulator::hold(VirtualKey key, bool down) {
  std::lock_guard lock(mutex_);
  if (down) {
    down_.insert(key);
  } else {
    down_.erase(key);
  }
}

void FakeKeySimulator::remove_from_layout(char32_t c) {
  std::lock_guard lock(mutex_);
  layout_.erase(c);
}

void FakeKeySimulator::fail(Failure failure) {
  std::lock_guard lock(mutex_);
  failures_.push_back(std::move(failure));
}

std::vector<FakeKeySimulator::Event> FakeKeySimulator::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<VirtualKey> FakeKeySimulator::queries() {
  std::lock_guard lock(mutex_);
  return queries_;
}

void FakeKeySimulator::clear_records() {
  std::lock_guard lock(mutex_);
  events_.clear();
  queries_.clear();
}

std::expected<void, std::string> FakeKeySimulator::send(const Event& event, Failure::Step step,
                                                        char32_t character) {
  std::lock_guard lock(mutex_);
  for (const Failure& failure : failures_) {
    // The first matching failure supplies the message. A refused event is neither recorded nor
    // applied to the key state.
    if (matches(failure, event, step, character)) return std::unexpected(failure.message);
  }
  events_.push_back(event);
  // Injected events change the key state as the system's would.
  if (event.kind == Event::Kind::down) down_.insert(event.key);
  // Unicode events fall through both tests and leave the set of pressed keys alone.
  if (event.kind == Event::Kind::up) down_.erase(event.key);
  return {};
}

std::optional<VirtualKey> FakeKeySimulator::layout_key(char32_t c) {
  std::lock_guard lock(mutex_);
  if (auto found = layout_.find(c); found != layout_.end()) return found->second;
  return std::nullopt;
}

FakeKeySimulator::Event key_down(VirtualKey key) { return {FakeKeySimulator::Event::Kind::down, key}; }
FakeKeySimulator::Event key_up(VirtualKey key) { return {FakeKeySimulator::Event::Kind::up, key}; }

}  // namespace quillo::platform::fake

/*
 * Holds at most one key in memory under a mutex, with switches that steer load and save. A save
 * checks reachability first, then the refusal text, then whether writes are kept, and only then
 * replaces the key.
 */
#include "platform/fake/fake_key_store.hpp"

namespace quillo::platform::fake {

bool FakeKeyStore::available() {
  std::lock_guard lock(mutex_);
  return available_;
}

std::expected<std::optional<SecretKey>, std::string> FakeKeyStore::load() {
  std::lock_guard lock(mutex_);
  // An unreachable store is an error, while a reachable store without a key succeeds with nullopt.
  if (!available_) return std::unexpected(name_ + " is not reachable");
  return key_;
}

std::expected<void, std::string> FakeKeyStore::save(const SecretKey& key) {
  std::lock_guard lock(mutex_);
  if (!available_) return std::unexpected(name_ + " is not reachable");
  if (!refusal_.empty()) return std::unexpected(refusal_);
  // Returns before key_ is touched, so a key saved earlier stays and load still hands it out.
  if (!keep_writes_) return {};
  key_ = key;
  return {};
}

void FakeKeyStore::drop_writes(bool drop) {
  std::lock_guard lock(mutex_);
  keep_writes_ = !drop;
}

void FakeKeyStore::set_available(bool available) {
  std::lock_guard lock(mutex_);
  available_ = available;
}

void FakeKeyStore::refuse_writes(std::string reason) {
  std::lock_guard lock(mutex_);
  refusal_ = std::move(reason);
}

void FakeKeyStore::lose_key() {
  std::lock_guard lock(mutex_);
  key_.reset();
}

void FakeKeyStore::swap_key() {
  std::lock_guard lock(mutex_);
  // With nothing stored the swap starts from a default key, so a key exists afterwards either way.
  SecretKey other = key_.value_or(SecretKey{});
  // XOR with a nonzero constant changes each byte, for example 0x11 to 0x4b; a second swap brings
  // the first key back.
  for (auto& b : other) b = static_cast<std::uint8_t>(b ^ 0x5a);
  key_ = other;
}

std::optional<SecretKey> FakeKeyStore::stored() const {
  std::lock_guard lock(mutex_);
  return key_;
}

}  // namespace quillo::platform::fake

#pragma once
// A simulated key store for tests: keeps its key in memory and can be made unavailable, made to
// refuse a write, or made to hand out another key than the one it was given.
#include <mutex>

#include "platform/key_store.hpp"

namespace quillo::platform::fake {

class FakeKeyStore : public KeyStore {
 public:
  explicit FakeKeyStore(std::uint8_t id = secret_service_store_id, std::string name = "secret service")
      : id_(id), name_(std::move(name)) {}

  std::uint8_t id() const override { return id_; }
  std::string name() const override { return name_; }
  bool available() override;
  std::expected<std::optional<SecretKey>, std::string> load() override;
  std::expected<void, std::string> save(const SecretKey& key) override;

  // ---- for tests
  void set_available(bool available);
  // Every save fails with `reason` from now on; "" lets them through again.
  void refuse_writes(std::string reason);
  // Saves answer success but keep nothing (a keyring whose prompt was dismissed without an error).
  void drop_writes(bool drop);
  // Forgets the stored key (as a wiped keyring would).
  void lose_key();
  // Replaces the stored key with another one, as a store restored from elsewhere would.
  void swap_key();
  std::optional<SecretKey> stored() const;

 private:
  const std::uint8_t id_;
  const std::string name_;
  mutable std::mutex mutex_;
  bool available_ = true;
  std::string refusal_;
  bool keep_writes_ = true;
  std::optional<SecretKey> key_;
};

}  // namespace quillo::platform::fake

/*
 * Chooses among key stores kept in order of preference, by availability or by id, and makes keys
 * and converts them to and from text. key_stores() hands out the test replacement while one is
 * set, and otherwise a single list shared for the life of the program. Availability is asked anew
 * at each lookup, so two calls can give different stores.
 */
#include "platform/key_store.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>

#include <sys/random.h>

#include <fmt/core.h>

namespace quillo::platform {

std::shared_ptr<KeyStore> KeyStores::for_writing() const {
  for (const auto& store : stores_) {
    if (store->available()) return store;
  }
  return nullptr;
}

std::vector<std::shared_ptr<KeyStore>> KeyStores::writable() const {
  std::vector<std::shared_ptr<KeyStore>> available;
  for (const auto& store : stores_) {
    if (store->available()) available.push_back(store);
  }
  return available;
}

std::shared_ptr<KeyStore> KeyStores::by_id(std::uint8_t id) const {
  for (const auto& store : stores_) {
    if (store->id() == id) return store;
  }
  return nullptr;
}

namespace {
std::mutex stores_mutex;
std::shared_ptr<const KeyStores> testing_stores;
}  // namespace

std::shared_ptr<const KeyStores> key_stores() {
  {
    std::lock_guard lock(stores_mutex);
    if (testing_stores) return testing_stores;
  }
  // Built on the first call that finds no test replacement, outside the lock; the language makes
  // this set-up happen once across threads.
  static const auto program_stores = std::make_shared<const KeyStores>(
      std::vector<std::shared_ptr<KeyStore>>{make_secret_service_store(), make_key_file_store()});
  return program_stores;
}

void set_key_stores_for_testing(std::shared_ptr<const KeyStores> stores) {
  std::lock_guard lock(stores_mutex);
  testing_stores = std::move(stores);
}

std::expected<SecretKey, std::string> random_key() {
  SecretKey key{};
  std::size_t filled = 0;
  while (filled < key.size()) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from `filled` until the whole key is random.
    const ssize_t n = ::getrandom(key.data() + filled, key.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("no random bytes: {}", std::strerror(errno)));
    }
    filled += static_cast<std::size_t>(n);
  }
  return key;
}

std::string key_to_hex(const SecretKey& key) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : key) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::optional<SecretKey> key_from_hex(std::string_view text) {
  // The two-character ending is tested first; otherwise only the line feed would go, and the 65
  // characters left would fail the length check.
  if (text.ends_with("\r\n")) {
    text.remove_suffix(2);
  } else if (text.ends_with('\n')) {
    text.remove_suffix(1);
  }
  SecretKey key{};
  if (text.size() != key.size() * 2) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "a7" gives 10 << 4 | 7 = 167.
    key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return key;
}

}  // namespace quillo::platform

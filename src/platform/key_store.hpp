#pragma once
// The per-user key store: where the key that protects the refresh-token file is kept, apart from
// the file itself. Backends: the desktop's secret service (when a session bus answers) and a key
// file readable only by the user, in a folder outside the app data folder.
//
// A protected file names the store that holds its key with one byte (KeyStore::id), so a file
// written while the secret service ran is still read, or refused with a clear reason, when it
// does not.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::platform {

using SecretKey = std::array<std::uint8_t, 32>;

// Store identifiers as written into protected files; never renumber them.
inline constexpr std::uint8_t secret_service_store_id = 1;
inline constexpr std::uint8_t key_file_store_id = 2;

class KeyStore {
 public:
  virtual ~KeyStore() = default;

  // The byte that names this store in a protected file.
  virtual std::uint8_t id() const = 0;
  // How error texts name it: "secret service", "key file".
  virtual std::string name() const = 0;
  // Where it keeps the key, for the log: its name, and the key file's path.
  virtual std::string location() const { return name(); }
  // Whether the store can be used now (the secret service: a session bus that answers within 2 s).
  virtual bool available() = 0;
  // The stored key; nullopt when none is stored; an error text when the store cannot be read.
  virtual std::expected<std::optional<SecretKey>, std::string> load() = 0;
  // Stores `key`, replacing any stored one.
  virtual std::expected<void, std::string> save(const SecretKey& key) = 0;
};

// The stores in the order of preference: a new key goes to the first available one that takes it
// (a secret service whose prompt was dismissed hands over to the key file); a protected file's key
// is looked up in the store its byte names.
class KeyStores {
 public:
  explicit KeyStores(std::vector<std::shared_ptr<KeyStore>> stores) : stores_(std::move(stores)) {}

  // The first available store, nullptr when none is.
  std::shared_ptr<KeyStore> for_writing() const;
  // Every available store, in the order of preference.
  std::vector<std::shared_ptr<KeyStore>> writable() const;
  // The store with this id, nullptr for an unknown one.
  std::shared_ptr<KeyStore> by_id(std::uint8_t id) const;

 private:
  std::vector<std::shared_ptr<KeyStore>> stores_;
};

// The program's stores: the secret service, then the key file. Tests replace them with
// set_key_stores_for_testing (nullptr returns to the program's own).
std::shared_ptr<const KeyStores> key_stores();
void set_key_stores_for_testing(std::shared_ptr<const KeyStores> stores);

// The program's two backends.
std::shared_ptr<KeyStore> make_secret_service_store();
std::shared_ptr<KeyStore> make_key_file_store();

// 32 random bytes from the system's generator.
std::expected<SecretKey, std::string> random_key();

// The text form the backends keep a key in: 64 lower-case hexadecimal digits. Reading takes
// either case and ignores one trailing line break; anything else is no key.
std::string key_to_hex(const SecretKey& key);
std::optional<SecretKey> key_from_hex(std::string_view text);

}  // namespace quillo::platform

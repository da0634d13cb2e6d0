// The key file backend: the key as 64 hexadecimal digits in "auth.key", mode 0600, in the
// private key folder (platform::key_dir(), outside the app data folder).
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "platform/key_store.hpp"
#include "platform/paths.hpp"

namespace quillo::platform {
namespace {

constexpr const char* key_file_name = "auth.key";

class KeyFileStore : public KeyStore {
 public:
  std::uint8_t id() const override { return key_file_store_id; }
  std::string name() const override { return "key file"; }
  // Resolving the folder also creates it and checks that it is private, so asking for availability
  // can touch the disk.
  bool available() override { return key_dir().has_value(); }
  std::string location() const override {
    auto dir = key_dir();
    return dir ? fmt::format("key file {}", (*dir / key_file_name).string()) : name();
  }

  std::expected<std::optional<SecretKey>, std::string> load() override {
    auto dir = key_dir();
    if (!dir) return std::unexpected(dir.error());
    const std::filesystem::path path = *dir / key_file_name;
    // lstat looks at the name itself, so a symbolic link fails the regular-file check below, even
    // one that points to a valid key.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      // No file means no key has been stored yet, a success with an empty value; other failures
      // stay errors, so an unreadable key is not taken for an absent one.
      if (errno == ENOENT) return std::nullopt;
      return std::unexpected(fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)));
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      return std::unexpected(fmt::format("{} is not a key file of this user", path.string()));
    }
    auto text = read_file(path);
    if (!text) return std::unexpected(text.error());
    auto key = key_from_hex(*text);
    if (!key) return std::unexpected(fmt::format("{} holds no key", path.string()));
    return key;
  }

  // Replaces any earlier key by a rename, so a failed write leaves the old one in place.
  // key_from_hex drops the line break added here.
  std::expected<void, std::string> save(const SecretKey& key) override {
    auto dir = key_dir();
    if (!dir) return std::unexpected(dir.error());
    // write_file_atomic creates the file with mode 0600.
    return write_file_atomic(*dir / key_file_name, key_to_hex(key) + "\n");
  }
};

}  // namespace

std::shared_ptr<KeyStore> make_key_file_store() { return std::make_shared<KeyFileStore>(); }

}  // namespace quillo::platform

/*
 * Puts the key file, secret service and fake stores through one save-and-load contract, then
 * checks what is particular to the key file, to the choice between stores and to a key's hex text.
 * Each backend's make() supplies the store once the temporary folders are set up, and an
 * unavailable store skips its contract tests instead of failing them.
 */
#include "platform/key_store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include <sys/stat.h>

#include "platform/fake/fake_key_store.hpp"
#include "platform/paths.hpp"
#include "platform/temp_folder.hpp"

namespace quillo::platform {
namespace {

struct KeyFileBackend {
  static std::shared_ptr<KeyStore> make() { return make_key_file_store(); }
};
struct SecretServiceBackend {
  static std::shared_ptr<KeyStore> make() { return make_secret_service_store(); }
};
struct FakeBackend {
  static std::shared_ptr<KeyStore> make() { return std::make_shared<fake::FakeKeyStore>(); }
};

// Byte i is seed + 7i, cut to eight bits: seed 1 gives 1, 8, 15 and so on. Two different seeds
// differ in every byte, so an old key cannot pass for the new one.
SecretKey key_of(std::uint8_t seed) {
  SecretKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i * 7);
  return key;
}

// Every backend in a fresh folder root: the app data folder (which names the secret service's
// item) and the key folder are the test's own.
template <class Backend>
class KeyStoreContract : public test::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    store_ = Backend::make();
    if (!store_->available()) {
      const char* status = std::getenv("QUILLO_SECRET_SERVICE_STATUS");
      GTEST_SKIP() << store_->name() << " is not available here ("
                   << (status != nullptr ? status : "scripts/test-env.d/secret-service.sh not sourced")
                   << ")";
    }
  }
  std::shared_ptr<KeyStore> store_;
};

using Backends = ::testing::Types<KeyFileBackend, SecretServiceBackend, FakeBackend>;
TYPED_TEST_SUITE(KeyStoreContract, Backends);

TYPED_TEST(KeyStoreContract, HoldsNoKeyUntilOneIsSavedAndThenTheLastOne) {
  // The result has two layers: the outer one tells whether reading worked, the inner one whether a
  // key is there. An empty store is a success without a key.
  auto empty = this->store_->load();
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_FALSE(empty->has_value());

  ASSERT_TRUE(this->store_->save(key_of(1)).has_value());
  EXPECT_EQ(this->store_->load().value(), key_of(1));
  ASSERT_TRUE(this->store_->save(key_of(2)).has_value());
  EXPECT_EQ(this->store_->load().value(), key_of(2));
}

TYPED_TEST(KeyStoreContract, NamesItselfAndAKnownId) {
  EXPECT_FALSE(this->store_->name().empty());
  EXPECT_TRUE(this->store_->id() == secret_service_store_id || this->store_->id() == key_file_store_id);
}

class KeyFileStoreTest : public test::TempFolderTest {};

TEST_F(KeyFileStoreTest, KeyIsPrivateAndOutsideAppData) {
  auto store = make_key_file_store();
  ASSERT_TRUE(store->save(key_of(3)).has_value());
  const auto dir = key_dir().value();
  const auto data = app_data_dir().value();
  EXPECT_TRUE(std::filesystem::relative(dir, data).string().starts_with(".."));

  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "auth.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(KeyFileStoreTest, DamagedOrUnreachableKeyFileIsAnError) {
  auto store = make_key_file_store();
  // The folder must exist by now: an ofstream makes no parent folders and would fail silently,
  // leaving no damaged file to load.
  const auto dir = key_dir().value();
  { std::ofstream(dir / "auth.key") << "not a key"; }
  auto damaged = store->load();
  ASSERT_FALSE(damaged.has_value());
  EXPECT_NE(damaged.error().find("holds no key"), std::string::npos) << damaged.error();

  // A folder under the key's name can be neither read as a key nor replaced by one, so loading and
  // saving both have to report failure.
  std::filesystem::remove(dir / "auth.key");
  std::filesystem::create_directory(dir / "auth.key");
  EXPECT_FALSE(store->load().has_value());
  EXPECT_FALSE(store->save(key_of(4)).has_value());
}

TEST(KeyStores, ANewKeyGoesToTheFirstAvailableStoreAndIsFoundByItsId) {
  auto service = std::make_shared<fake::FakeKeyStore>(secret_service_store_id, "secret service");
  auto file = std::make_shared<fake::FakeKeyStore>(key_file_store_id, "key file");
  KeyStores stores({service, file});
  // The list order is the order of preference, and availability counts at the time of each call,
  // so switching a fake off moves the choice on.
  EXPECT_EQ(stores.for_writing(), service);
  service->set_available(false);
  EXPECT_EQ(stores.for_writing(), file);
  file->set_available(false);
  EXPECT_EQ(stores.for_writing(), nullptr);

  // Both stores are switched off by now, yet the lookup by id still finds them; 77 belongs to
  // neither.
  EXPECT_EQ(stores.by_id(key_file_store_id), file);
  EXPECT_EQ(stores.by_id(secret_service_store_id), service);
  EXPECT_EQ(stores.by_id(77), nullptr);
}

TEST(KeyStores, WithoutASessionBusTheSecretServiceIsUnavailable) {
  // The value is copied because later setenv and unsetenv calls may invalidate getenv's pointer.
  // The null check matters at the end, where a variable that was unset is unset again rather than
  // left empty.
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string kept = saved != nullptr ? saved : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_FALSE(make_secret_service_store()->available());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillo-bus", 1);
  EXPECT_FALSE(make_secret_service_store()->available());
  if (saved != nullptr) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", kept.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

TEST(KeyText, RoundTripsAndRefusesAnythingElse) {
  const SecretKey key = key_of(9);
  const std::string hex = key_to_hex(key);
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(key_from_hex(hex), key);
  // One trailing newline is accepted. The refusals that follow are 63 digits, 66 digits, and 64
  // characters of which two are not hex.
  EXPECT_EQ(key_from_hex(hex + "\n"), key);
  EXPECT_FALSE(key_from_hex(hex.substr(1)).has_value());
  EXPECT_FALSE(key_from_hex(hex + "00").has_value());
  EXPECT_FALSE(key_from_hex("zz" + hex.substr(2)).has_value());
  EXPECT_NE(random_key().value(), random_key().value());
}

}  // namespace
}  // namespace quillo::platform

// The secret service backend (libsecret): the key as 64 hexadecimal digits in the user's default
// collection, found by the app data folder it protects. Used only when a session bus is set and
// the service answers it within 2 s.
#include <cstdlib>
#include <mutex>

#include <libsecret/secret.h>

#include <fmt/core.h>

#include "platform/key_store.hpp"
#include "platform/paths.hpp"
#include "quillo/build_config.hpp"

namespace quillo::platform {
namespace {

constexpr int probe_timeout_ms = 2000;

const SecretSchema* key_schema() {
  static const std::string name = fmt::format("{}.AuthKey", build::app_identifier);
  static const SecretSchema schema = {name.c_str(),
                                      SECRET_SCHEMA_NONE,
                                      {{"data-folder", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

std::string take_message(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// Pings the service on the session bus at `address`; it is started on the way when the bus can
// activate it. A connection of its own, since GLib's shared one keeps the first address it saw.
bool service_answers(const char* address) {
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, probe_timeout_ms, nullptr, &error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

class SecretServiceStore : public KeyStore {
 public:
  std::uint8_t id() const override { return secret_service_store_id; }
  std::string name() const override { return "secret service"; }

  // The answer is kept per bus address, so the probe's wait is paid once.
  bool available() override {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr || *address == '\0') return false;
    std::lock_guard lock(mutex_);
    if (probed_address_ != address) {
      probed_address_ = address;
      answers_ = service_answers(address);
    }
    return answers_;
  }

  std::expected<std::optional<SecretKey>, std::string> load() override {
    if (!available()) return std::unexpected(std::string("the secret service is not reachable"));
    auto folder = app_data_dir();
    if (!folder) return std::unexpected(folder.error());
    GError* error = nullptr;
    gchar* secret =
        secret_password_lookup_sync(key_schema(), nullptr, &error, "data-folder", folder->c_str(), nullptr);
    if (error != nullptr) return std::unexpected(take_message(error));
    if (secret == nullptr) return std::nullopt;
    auto key = key_from_hex(secret);
    secret_password_free(secret);
    if (!key) return std::unexpected(std::string("the stored key is malformed"));
    return key;
  }

  std::expected<void, std::string> save(const SecretKey& key) override {
    if (!available()) return std::unexpected(std::string("the secret service is not reachable"));
    auto folder = app_data_dir();
    if (!folder) return std::unexpected(folder.error());
    const std::string label = fmt::format("{} sign-in key", build::app_identifier);
    std::string secret = key_to_hex(key);
    GError* error = nullptr;
    const gboolean stored =
        secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                   nullptr, &error, "data-folder", folder->c_str(), nullptr);
    std::fill(secret.begin(), secret.end(), '\0');
    if (!stored) return std::unexpected(take_message(error));
    return {};
  }

 private:
  std::mutex mutex_;
  std::string probed_address_;
  bool answers_ = false;
};

}  // namespace

std::shared_ptr<KeyStore> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace quillo::platform

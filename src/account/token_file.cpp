/*
 * Turns a short text into a self-describing encrypted byte string and back. Protecting walks the
 * writable key stores, takes the first one that yields a key, puts the magic and that store's id
 * in front and seals the text. Unprotecting goes the other way: the id byte picks the store, the
 * store gives the key, and the tag check decides whether any text comes out. The slicing in the
 * decryption step relies on the length check made before it, so the two belong together. No key is
 * held between calls.
 */
#include "account/token_file.hpp"

#include <array>
#include <cstdint>
#include <memory>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fmt/core.h>

#include "log/log.hpp"
#include "platform/key_store.hpp"

namespace quillo::account {
namespace {

// The hex escape stops at Q, which is no hex digit, so this is exactly four bytes, and the store
// id sits at index 4.
constexpr std::string_view magic = "\x89QVA";
constexpr std::size_t header_size = 5;  // magic and store id
constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// Builds header, nonce, ciphertext and tag in one buffer. With the 5-byte header and a 100-byte
// text, the body starts at 17 and the result is 133 bytes long.
std::expected<std::string, std::string> seal(const platform::SecretKey& key, std::string_view header,
                                             std::string_view plain) {
  std::array<unsigned char, nonce_size> nonce{};
  // GCM needs a fresh nonce for each message under one key; a repeated one would expose both texts
  // and allow forged tags.
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    return std::unexpected(std::string("no random bytes for the nonce"));
  }
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string out(header);
  out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  const std::size_t body_at = out.size();
  out.resize(body_at + plain.size() + tag_size);
  auto* body = reinterpret_cast<unsigned char*>(out.data() + body_at);
  int n = 0;
  int total = 0;
  // The update with a null output feeds the header in as authenticated data only. It must come
  // before the text; the nonce length needs no setting because 12 is the GCM default.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, bytes_of(header), static_cast<int>(header.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), body, &n, bytes_of(plain), static_cast<int>(plain.size())) != 1) {
    return std::unexpected(std::string("encryption failed"));
  }
  // The final call overwrites n, so the text's length is saved first. GCM adds no padding, which
  // is why the tag belongs at exactly plain.size(), and it can be fetched only after the final
  // call.
  total = n;
  if (EVP_EncryptFinal_ex(ctx.get(), body + total, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_size), body + plain.size()) !=
          1) {
    return std::unexpected(std::string("encryption failed"));
  }
  return out;
}

// Needs at least 33 bytes: with fewer, the length subtraction below would wrap around.
std::expected<std::string, std::string> open(const platform::SecretKey& key, std::string_view bytes) {
  const std::string_view header = bytes.substr(0, header_size);
  const std::string_view nonce = bytes.substr(header_size, nonce_size);
  const std::string_view body =
      bytes.substr(header_size + nonce_size, bytes.size() - header_size - nonce_size - tag_size);
  // A copy, because the control call takes a non-const pointer.
  std::string tag(bytes.substr(bytes.size() - tag_size));
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string plain(body.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int n = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce_size), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes_of(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, bytes_of(header), static_cast<int>(header.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &n, bytes_of(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_size), tag.data()) != 1) {
    return std::unexpected(std::string("authentication failed"));
  }
  const int total = n;
  // The tag is compared here. Until this succeeds, the decrypted bytes are unverified and must not
  // leave the function.
  if (EVP_DecryptFinal_ex(ctx.get(), out + total, &n) != 1) {
    return std::unexpected(std::string("authentication failed"));
  }
  return plain;
}

}  // namespace

bool is_protected(std::string_view bytes) { return bytes.starts_with(magic); }

namespace {

// The store's key, made and kept there when it holds none.
std::expected<platform::SecretKey, std::string> key_in(platform::KeyStore& store) {
  auto key = store.load();
  // A failed read is not an empty store: making a new key here could replace the one that existing
  // files need.
  if (!key)
    return std::unexpected(fmt::format("cannot read the key from the {}: {}", store.name(), key.error()));
  if (*key) return **key;
  auto made = platform::random_key();
  if (!made) return std::unexpected(made.error());
  if (auto saved = store.save(*made); !saved) {
    return std::unexpected(fmt::format("cannot keep the key in the {}: {}", store.name(), saved.error()));
  }
  // Read back: a store that answered success without keeping the key would lose the sign-in.
  if (auto kept = store.load(); !kept || *kept != *made) {
    return std::unexpected(
        fmt::format("cannot keep the key in the {}: it did not keep the key", store.name()));
  }
  return *made;
}

}  // namespace

std::expected<std::string, std::string> protect(std::string_view plain) {
  const auto stores = platform::key_stores()->writable();
  if (stores.empty()) return std::unexpected(std::string("no key store is available"));
  // A store that refuses (a keyring whose prompt was dismissed, a locked collection) hands over to
  // the next one; the error is the last store's.
  std::string refusal;
  for (const auto& store : stores) {
    auto key = key_in(*store);
    if (!key) {
      refusal = key.error();
      log::warn(log::target::lib, "Token key store: {}", refusal);
      continue;
    }
    log::info(log::target::lib, "Token key store: the key is in the {}", store->location());
    std::string header(magic);
    // The id goes in before sealing, so the tag covers it.
    header.push_back(static_cast<char>(store->id()));
    return seal(*key, header, plain);
  }
  return std::unexpected(refusal);
}

std::expected<std::string, std::string> unprotect(std::string_view bytes) {
  // An empty text still gives 5 + 12 + 16 = 33 bytes, the smallest length accepted.
  if (!is_protected(bytes) || bytes.size() < header_size + nonce_size + tag_size) {
    return std::unexpected(std::string("not a protected file"));
  }
  const auto id = static_cast<std::uint8_t>(bytes[magic.size()]);
  auto store = platform::key_stores()->by_id(id);
  if (!store) return std::unexpected(fmt::format("key not found in key store {}", id));
  auto key = store->load();
  // No key is made here, unlike when protecting: a new one could not open the file.
  if (!key || !*key) return std::unexpected(fmt::format("key not found in {}", store->name()));
  auto plain = open(**key, bytes);
  if (plain) log::info(log::target::lib, "Token key store: the key is in the {}", store->location());
  return plain;
}

}  // namespace quillo::account

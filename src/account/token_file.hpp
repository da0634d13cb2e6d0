#pragma once
// The protected form of the refresh-token file: AES-256-GCM over the file's JSON text, with a
// per-user key kept in a key store apart from the file (platform/key_store.hpp).
//
//   magic (4 bytes) | key store id (1 byte) | nonce (12 random bytes) | ciphertext | tag (16 bytes)
//
// The magic and the store id are the additional authenticated data, so a file cannot be pointed
// at another store. The magic's first byte can never begin a JSON text, which keeps the clear
// files of earlier versions apart from protected ones.
#include <expected>
#include <string>
#include <string_view>

namespace quillo::account {

// Whether `bytes` begin like a protected file.
bool is_protected(std::string_view bytes);

// Encrypts `plain` with the key of the first available store that gives one, making and storing
// that key when the store holds none; a store that refuses is passed over. Logs which store holds
// the key. The error text names the reason (no store, the last store's refusal).
std::expected<std::string, std::string> protect(std::string_view plain);

// Decrypts a protected file. Errors: "key not found in {store}" when the store named by the file
// is unreachable or has no key, "authentication failed" when the key or the bytes are not the
// ones it was written with, "not a protected file" for anything else.
std::expected<std::string, std::string> unprotect(std::string_view bytes);

}  // namespace quillo::account

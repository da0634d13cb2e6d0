#pragma once
// minisign public keys and signatures, verified with Ed25519.
//
// A public key file is "untrusted comment: ...\n" then base64 of "Ed", an 8-byte key id and the
// 32-byte key. A signature file is "untrusted comment: ...\n", base64 of the algorithm ("Ed": the
// signature covers the bytes; "ED": it covers their BLAKE2b-512 hash), the signer's key id and
// the 64-byte signature, then "trusted comment: ...\n" and base64 of the global signature, which
// covers the signature and the trusted comment together.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::update {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Reads a public key given as the key file's text, as base64 of that text (the form settings
// carry), or as the key line alone.
std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view text);

// Reads a signature given as the signature file's text or as base64 of that text.
std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);

// Checks `data` against the signature and the key: key ids equal, the signature valid over the
// data (or its hash), the global signature valid over signature and trusted comment.
std::expected<void, std::string> verify_minisign(const MinisignKey& key, const MinisignSignature& signature,
                                                 std::string_view data);

// The values of `name` in a trusted comment written as tab-separated "name:value" fields
// ("timestamp:1797000000\tfile:quillo-update.sh\tversion:1.0.32"), in their order.
std::vector<std::string_view> trusted_comment_fields(std::string_view comment, std::string_view name);

// The key id as minisign prints it: 16 upper-case hex digits, the bytes read as a little-endian
// number.
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

// Standard base64 (with padding); nullopt-like error for anything else.
std::expected<std::string, std::string> decode_base64(std::string_view text);
std::string encode_base64(std::string_view bytes);

}  // namespace quillo::update

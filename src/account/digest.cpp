/*
 * Hashes a byte string in one OpenSSL call, then spells the digest as text.
 */
#include "account/digest.hpp"

#include <openssl/sha.h>

namespace quillo::account {

std::string sha256_hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char b : digest) {
    // High four bits first: byte 0x3a gives '3', then 'a'.
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace quillo::account

/*
 * Checks and makes HMAC-SHA256 tokens in two forms: three-part JWTs with base64url parts, and
 * speech tokens with a hexadecimal signature. Both go through the same keyed digest and the same
 * comparison, and the signature is computed over the text exactly as it stands in the token.
 * Failures come back as values: an error text for a JWT, an enum value for a speech token.
 */
#include "support/jwt_check.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <vector>

namespace quillo::test {

namespace {

std::string mac(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // An empty view may have a null data pointer, so an empty key is passed as a real address with
  // length 0.
  static const unsigned char none = 0;
  HMAC(EVP_sha256(), key.empty() ? &none : reinterpret_cast<const unsigned char*>(key.data()),
       static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest,
       &length);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::expected<std::string, std::string> decode_base64url(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // A single left-over character carries 6 bits, too few for a byte, so no valid encoding has this
  // length.
  if (text.size() % 4 == 1) return std::unexpected("bad base64url length");
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) return std::unexpected("bad base64url character");
    // Old bits shifted out at the top do no harm, since at most the low 12 are still needed. "TWE"
    // gives "M" after its second character and "a" after its third; the last 2 bits are dropped.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

bool same(std::string_view a, std::string_view b) {
  // The sizes are compared first because CRYPTO_memcmp reads the same length from both sides; its
  // time does not depend on where they differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps the shift within 0 to 15 for bytes from 0x80 up; 0xAF gives "af".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace

std::expected<JwtParts, std::string> verify_hs256(std::string_view token, std::string_view secret) {
  auto first = token.find('.');
  // A missing first dot is carried on as npos, so the one test below covers too few parts as well
  // as too many.
  auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::unexpected("not three parts");
  }
  auto header = decode_base64url(token.substr(0, first));
  auto claims = decode_base64url(token.substr(first + 1, second - first - 1));
  auto signature = decode_base64url(token.substr(second + 1));
  if (!header || !claims || !signature) return std::unexpected("bad encoding");
  if (!same(*signature, mac(secret, token.substr(0, second)))) return std::unexpected("bad signature");
  return JwtParts{std::move(*header), std::move(*claims)};
}

std::string sign_speech_token(std::uint64_t batch, std::uint64_t expires_at_unix, std::string_view key) {
  std::string body = std::to_string(batch) + "." + std::to_string(expires_at_unix);
  return body + "." + hex(mac(key, body));
}

SpeechTokenCheck check_speech_token(std::string_view token, std::string_view key, std::uint64_t now_unix) {
  // The signature holds no dot, so the last dot ends the signed body: "7.4600.<hex>" has the body
  // "7.4600".
  auto last = token.rfind('.');
  if (last == std::string_view::npos) return SpeechTokenCheck::bad_signature;
  auto body = token.substr(0, last);
  // The digits are lower case and compared as text, so a signature in capitals does not match.
  if (!same(token.substr(last + 1), hex(mac(key, body)))) return SpeechTokenCheck::bad_signature;
  auto dot = body.find('.');
  if (dot == std::string_view::npos) return SpeechTokenCheck::bad_signature;
  std::uint64_t expires = 0;
  auto text = body.substr(dot + 1);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), expires);
  // No digits, an overflow or trailing characters, as in "46x", all count as a bad signature.
  if (ec != std::errc() || end != text.data() + text.size()) return SpeechTokenCheck::bad_signature;
  // The expiry second itself is already too late: a token for 4600 is valid at 4599 and expired at
  // 4600.
  return now_unix >= expires ? SpeechTokenCheck::expired : SpeechTokenCheck::valid;
}

}  // namespace quillo::test

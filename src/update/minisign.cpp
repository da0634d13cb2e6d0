/*
 * Reads minisign public keys and signature files and checks that a package was signed with a given
 * key. Both parsers first bring their input to plain file text, split it into lines, decode the
 * base64 lines and cut the fixed-size fields out of the bytes. Verification then compares the key
 * ids, checks the signature over the package or its hash, and last checks the global signature
 * that covers the trusted comment. Fields of that comment should be read only after verification
 * has succeeded, since parsing alone proves nothing about them.
 */
#include "update/minisign.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/core.h>
#include <openssl/evp.h>

namespace quillo::update {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// Strips spaces, tabs, CR and LF at both ends. The result is a view into the caller's text and
// must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The lines of a text, each without its "\n" or "\r\n".
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, so its owner must stay alive. "a\r\nb\n" gives "a" and "b": a
  // final line break adds no empty line, while a blank line in the middle is kept as an empty
  // entry.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// A file text as given, or the text that base64 `given` stands for when it is not one itself.
std::string file_text(std::string_view given) {
  given = trim(given);
  if (given.starts_with(untrusted_prefix)) return std::string(given);
  // A bare key line is valid base64 too, but decodes to bytes without the comment prefix; it falls
  // through and is returned as given, which parse_minisign_key accepts as a single line.
  if (auto decoded = decode_base64(given); decoded && decoded->starts_with(untrusted_prefix)) return *decoded;
  return std::string(given);
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// `sig` must point to 64 bytes. A key OpenSSL will not load, a failed allocation and a signature
// that does not match all give false, so callers cannot tell them apart.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::uint8_t* sig, const void* data,
                    std::size_t size) {
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
               &EVP_PKEY_free);
  MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!pkey || !ctx) return false;
  // No digest is named because Ed25519 hashes internally; OpenSSL accepts it only through the
  // one-shot EVP_DigestVerify, with the whole message at once.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, 64, static_cast<const unsigned char*>(data), size) == 1;
}

std::expected<std::array<std::uint8_t, 64>, std::string> blake2b512(std::string_view data) {
  std::array<std::uint8_t, 64> digest{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_blake2b512(), nullptr) != 1 ||
      size != 64)
    return std::unexpected(std::string("BLAKE2b-512 is not available"));
  return digest;
}

}  // namespace

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::unexpected(std::string("not base64"));
  // This admits '=' anywhere; the test below settles where it may stand.
  const bool valid = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
  });
  // Padding may only fill the last one or two places. "QUI=" passes, "QU=I" fails because a letter
  // follows the padding, and "Q===" fails because the padding starts too early. The size is at
  // least 4 here, so subtracting 2 cannot wrap.
  const auto first_pad = text.find('=');
  if (!valid || (first_pad != std::string_view::npos && first_pad < text.size() - 2) ||
      (first_pad != std::string_view::npos &&
       text.find_first_not_of('=', first_pad) != std::string_view::npos))
    return std::unexpected(std::string("not base64"));
  std::string out(text.size() / 4 * 3, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::unexpected(std::string("not base64"));
  // EVP_DecodeBlock keeps the bytes the padding stands for: drop them.
  const std::size_t pad = first_pad == std::string_view::npos ? 0 : text.size() - first_pad;
  // "QUI=" decodes to three bytes, 'A', 'B' and a zero; one padding character removes the zero and
  // leaves "AB".
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string encode_base64(std::string_view bytes) {
  // The extra byte takes the terminating zero EVP_EncodeBlock writes, which the resize removes.
  // Two input bytes need (2 + 2) / 3 * 4 + 1 = 5 bytes, of which 4 are kept.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  std::string text;
  // Goes from the last byte to the first: the bytes 01 02 03 04 05 06 07 08 print as
  // 0807060504030201.
  for (std::size_t i = key_id.size(); i-- > 0;) text += fmt::format("{:02X}", key_id[i]);
  return text;
}

std::vector<std::string_view> trusted_comment_fields(std::string_view comment, std::string_view name) {
  std::vector<std::string_view> values;
  while (true) {
    const auto tab = comment.find('\t');
    const std::string_view field = comment.substr(0, tab);
    // The colon must follow the name directly, so "versions:1" is no match for "version". A field
    // "version:" does match, with an empty value, and repeated fields are all kept. The values are
    // views into `comment`.
    if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':')
      values.push_back(field.substr(name.size() + 1));
    if (tab == std::string_view::npos) break;
    comment.remove_prefix(tab + 1);
  }
  return values;
}

std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view text) {
  const std::string file = file_text(text);
  const auto lines = lines_of(file);
  std::string_view line;
  // With a comment line the second line is the key and later lines are ignored; without one, the
  // text must be a single line.
  if (!lines.empty() && lines[0].starts_with(untrusted_prefix)) {
    if (lines.size() < 2) return std::unexpected(std::string("Invalid public key: the key line is missing"));
    line = lines[1];
  } else if (lines.size() == 1) {
    line = lines[0];
  } else {
    return std::unexpected(std::string("Invalid public key: not a minisign public key"));
  }
  auto bytes = decode_base64(trim(line));
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42. The exact size is what keeps the
  // copies below within bounds.
  if (!bytes || bytes->size() != 42)
    return std::unexpected(std::string("Invalid public key: the key line is not a minisign key"));
  if (bytes->substr(0, 2) != "Ed")
    return std::unexpected(std::string("Invalid public key: unsupported signature algorithm"));
  MinisignKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text) {
  const std::string file = file_text(text);
  const auto lines = lines_of(file);
  if (lines.size() < 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix))
    return std::unexpected(std::string("Invalid signature: not a minisign signature file"));
  auto sig = decode_base64(trim(lines[1]));
  if (!sig || sig->size() != 74)
    return std::unexpected(std::string("Invalid signature: the signature line is damaged"));
  MinisignSignature out;
  const std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  // Only the case of the second letter tells the two forms apart, and verify_minisign picks what
  // the signature covers by this flag.
  if (algorithm == "ED") {
    out.prehashed = true;
  } else if (algorithm != "Ed") {
    return std::unexpected(std::string("Invalid signature: unsupported signature algorithm"));
  }
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  // Kept untrimmed, because the global signature covers these exact bytes; removing a trailing
  // space would make it fail.
  out.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  auto global = decode_base64(trim(lines[3]));
  if (!global || global->size() != 64)
    return std::unexpected(std::string("Invalid signature: the global signature is damaged"));
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}

std::expected<void, std::string> verify_minisign(const MinisignKey& key, const MinisignSignature& signature,
                                                 std::string_view data) {
  // Equal ids only show that the right key was picked and allow a clearer message; the proof is in
  // the signature checks below.
  if (key.key_id != signature.key_id)
    return std::unexpected(fmt::format("The signature was made with key {}, not with the trusted key {}",
                                       key_id_text(signature.key_id), key_id_text(key.key_id)));
  bool valid = false;
  if (signature.prehashed) {
    auto digest = blake2b512(data);
    if (!digest) return std::unexpected(digest.error());
    valid = ed25519_verify(key.key, signature.signature.data(), digest->data(), digest->size());
  } else {
    valid = ed25519_verify(key.key, signature.signature.data(), data.data(), data.size());
  }
  if (!valid)
    return std::unexpected(
        std::string("Signature verification failed: the package does not match its signature"));
  // The global signature covers the 64 raw signature bytes followed by the comment without its
  // prefix, so a 20-byte comment gives an 84-byte message.
  std::string global(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  global += signature.trusted_comment;
  if (!ed25519_verify(key.key, signature.global_signature.data(), global.data(), global.size()))
    return std::unexpected(
        std::string("Signature verification failed: the trusted comment does not match its signature"));
  return {};
}

}  // namespace quillo::update

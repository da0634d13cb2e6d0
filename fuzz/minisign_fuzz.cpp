// minisign public keys and signature files, verification, and the signed version check. Parts
// (cut at 0x1F): the key, the signature, the signed bytes, the offered version. Whatever the
// input, a signature that verifies stops verifying when one byte of the data changes, and the
// version check passes only for a version the trusted comment names.
#include <string>

#include "fuzz_input.hpp"
#include "update/minisign.hpp"
#include "update/updater.hpp"
#include "update/version.hpp"

using namespace quillo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::parts(fuzz::as_text(data, size));
  const auto at = [&](std::size_t i) { return i < parts.size() ? parts[i] : std::string_view(); };

  const std::string encoded = update::encode_base64(at(0));
  const auto decoded = update::decode_base64(encoded);
  fuzz::require(at(0).empty() ? !decoded.has_value() : decoded.has_value() && *decoded == at(0),
                "base64 does not read back what it wrote");

  const auto key = update::parse_minisign_key(at(0));
  const auto signature = update::parse_minisign_signature(at(1));
  if (signature) {
    const bool named = !update::trusted_comment_fields(signature->trusted_comment, "version").empty();
    const auto matches = update::check_signed_version(*signature, at(3));
    fuzz::require(named || !matches.has_value(), "a signature naming no version passes the version check");
    if (!matches) fuzz::require(!matches.error().empty(), "a version refused without a reason");
    if (matches) {
      const auto offered = update::parse_version(at(3));
      fuzz::require(offered.has_value(), "an offered version that does not parse passes");
      for (std::string_view version : update::trusted_comment_fields(signature->trusted_comment, "version")) {
        const auto parsed = update::parse_version(version);
        fuzz::require(parsed && update::compare_versions(*parsed, *offered) == 0,
                      "a signature naming another version passes");
      }
    }
  }
  if (!key || !signature) return 0;
  const std::string bytes(at(2));
  if (!update::verify_minisign(*key, *signature, bytes) || bytes.empty()) return 0;
  std::string changed = bytes;
  changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x01);
  fuzz::require(!update::verify_minisign(*key, *signature, changed).has_value(),
                "a signature verifies changed data");
  return 0;
}

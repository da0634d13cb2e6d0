#pragma once
// HS256 tokens as the doubles see them, with code of their own (not the program's): checking the
// benchmark's bearer token, and the signed speech tokens of the benchmark mode.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quillo::test {

// The decoded header and claims of an HS256 token whose signature matches `secret`.
struct JwtParts {
  std::string header;  // the JSON bytes as encoded
  std::string claims;
};
std::expected<JwtParts, std::string> verify_hs256(std::string_view token, std::string_view secret);

// The speech token of benchmark mode: "{batch}.{expires_at}.{signature}", the signature an
// HMAC-SHA256 over "{batch}.{expires_at}" with `key`, in hexadecimal.
std::string sign_speech_token(std::uint64_t batch, std::uint64_t expires_at_unix, std::string_view key);
enum class SpeechTokenCheck { valid, bad_signature, expired };
SpeechTokenCheck check_speech_token(std::string_view token, std::string_view key, std::uint64_t now_unix);

}  // namespace quillo::test

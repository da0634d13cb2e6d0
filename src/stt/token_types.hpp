#pragma once
// The speech token answer of the web service and the failure of one token request.
// Header-only, so the shared state can hold a cached answer without linking the client.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillo::stt {

struct TokenResponse {
  std::string token;  // the speech-service credential; never logged
  std::string provider;
  std::string ws_url;
  std::uint64_t expires_in = 0;  // as the web service states it; the pre-fetch cache ignores it
  std::vector<std::string> vocabulary;
  std::vector<std::string> stt_keyterms;
  std::string language;
  bool operator==(const TokenResponse&) const = default;
};

struct TokenRequestError {
  std::string message;
  // Present only when the web service answered with a status outside 200-299.
  std::optional<std::uint16_t> status;
  bool operator==(const TokenRequestError&) const = default;
};

}  // namespace quillo::stt

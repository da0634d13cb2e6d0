#pragma once
// The speech token answer of the web service. Header-only.
#include <cstdint>
#include <string>
#include <vector>

namespace quillo::stt {

struct TokenResponse {
  std::string token;  // the speech-service credential; never logged
  std::string provider;
  std::string ws_url;
  std::uint64_t expires_in = 0;
  std::vector<std::string> vocabulary;
  std::vector<std::string> stt_keyterms;
  std::string language;
  bool operator==(const TokenResponse&) const = default;
};

}  // namespace quillo::stt

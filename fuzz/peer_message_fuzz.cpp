// A refused answer as a log line may carry it: whatever the body and wherever it repeats a value
// the request sent, the words kept for the log never hold that value, and stay one bounded line.
#include <string>

#include "fuzz_input.hpp"
#include "net/api.hpp"

using namespace quillo;

// Parts: the body, with every 0x1E byte standing for the secret; the secret.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::parts(fuzz::as_text(data, size));
  const std::string_view secret = parts.size() > 1 ? parts[1] : std::string_view("rt-secret");
  std::string body;
  for (const char c : parts[0]) {
    if (c == '\x1e') {
      body.append(secret);
    } else {
      body.push_back(c);
    }
  }
  const std::string_view sent[] = {secret};
  const std::string message = net::peer_error_message(body, sent);
  fuzz::require(secret.empty() || message.find(secret) == std::string::npos, "a sent value reached the log");
  fuzz::require(message.size() <= 203, "the message is not bounded");
  for (const char c : message) {
    fuzz::require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, "the message is not one line");
  }
  return 0;
}

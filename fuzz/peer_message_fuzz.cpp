// A refused answer as the web client hands it on: whatever the body and however it repeats a value
// the request sent (whole, upper-cased, as a prefix), neither the body it hands on nor the words
// kept for the log hold that value or any part of it of Secrets::min_part bytes, in any letter
// case, and both stay on one line, the message bounded.
#include <algorithm>
#include <string>

#include "fuzz_input.hpp"
#include "net/api.hpp"

using namespace quillo;

namespace {

std::string lowered(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return out;
}

// Checked apart from the scrubber: the whole value when short, else every part of min_part bytes.
bool repeats(std::string_view text, std::string_view secret) {
  const std::string haystack = lowered(text);
  const std::string needle = lowered(secret);
  if (needle.size() < net::Secrets::min_part) return haystack.find(needle) != std::string::npos;
  for (std::size_t at = 0; at + net::Secrets::min_part <= needle.size(); ++at) {
    if (haystack.find(needle.substr(at, net::Secrets::min_part)) != std::string::npos) return true;
  }
  return false;
}

bool one_line(std::string_view text) {
  return std::ranges::none_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

// Parts: the body, where each 0x1E byte stands for the secret, 0x1D for it upper-cased and 0x1C
// for its first 12 bytes; the secret.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::parts(fuzz::as_text(data, size));
  const std::string_view secret = parts.size() > 1 ? parts[1] : std::string_view("rt-secret-value");
  std::string upper(secret);
  std::ranges::transform(upper, upper.begin(),
                         [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; });
  std::string body;
  for (const char c : parts[0]) {
    if (c == '\x1e') {
      body.append(secret);
    } else if (c == '\x1d') {
      body.append(upper);
    } else if (c == '\x1c') {
      body.append(secret.substr(0, 12));
    } else {
      body.push_back(c);
    }
  }
  net::Secrets secrets;
  secrets.add(secret);
  const std::string handed_on = net::scrubbed_body(body, secrets);
  const std::string message = net::peer_error_message(body, secrets);
  const bool secret_worth_removing = secret.size() >= net::Secrets::min_secret;
  fuzz::require(!secret_worth_removing || !repeats(handed_on, secret),
                "a sent value reached the body handed on");
  fuzz::require(!secret_worth_removing || !repeats(message, secret), "a sent value reached the log");
  fuzz::require(message.size() <= net::peer_excerpt_limit + 3, "the message is not bounded");
  fuzz::require(one_line(message) && one_line(handed_on), "a text is not one line");
  return 0;
}

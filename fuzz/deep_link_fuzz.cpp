// The sign-in callback link as the code exchange reads it. Any text gives a callback or one of
// the exchange's two error lines; a callback read back from the link the sign-in poll would
// write for it (both values form-encoded) is the same callback.
#include <string>

#include "account/sign_in.hpp"
#include "fuzz_input.hpp"
#include "net/net.hpp"

using namespace quillo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url = fuzz::as_text(data, size);
  auto read = account::parse_auth_callback(url);
  if (!read) {
    const std::string& error = read.error();
    fuzz::require(
        error == "Deep link missing 'code' parameter" || error.starts_with("Failed to parse deep link URL: "),
        "an error that is none of the exchange's lines");
    return 0;
  }
  fuzz::require(url.find('\0') == std::string_view::npos, "a raw NUL byte read as part of a link");
  const std::string link = std::string(account::auth_callback_prefix) + "?" +
                           net::form_urlencode({{"code", read->code}, {"state", read->state}});
  auto again = account::parse_auth_callback(link);
  fuzz::require(again.has_value(), "the encoded callback does not parse");
  fuzz::require(*again == *read, "the encoded callback reads back differently");
  return 0;
}

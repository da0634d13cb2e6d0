// The records of the web service's answers and the speech token answer: each reader accepts
// only what the strict JSON reader does and gives a record or an error text.
#include "account/responses.hpp"
#include "fuzz_input.hpp"
#include "json/json.hpp"
#include "stt/stt.hpp"

using namespace quillo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::as_text(data, size);
  const bool json_ok = json::parse_strict(body).has_value();
  const bool accepted[] = {
      account::read_refresh_response(body).has_value(), account::read_process_response(body).has_value(),
      account::read_format_response(body).has_value(),  account::read_command_response(body).has_value(),
      account::read_usage_response(body).has_value(),   stt::parse_token_response(body).has_value(),
  };
  for (bool ok : accepted) fuzz::require(!ok || json_ok, "a record read from text that is no strict JSON");
  if (auto process = account::read_process_response(body)) (void)account::accepted_result(*process);
  return 0;
}

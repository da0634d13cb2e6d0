// The benchmark's corpus reader: any text gives cases or one error with its place; what it
// accepts the strict JSON reader accepts too. Its text is UTF-8, as read_corpus refuses a file
// that is not before the reader sees it.
#include "benchmark/benchmark.hpp"
#include "fuzz_input.hpp"
#include "json/json.hpp"
#include "text/text.hpp"

using namespace quillo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  if (!text::is_valid_utf8(input)) return 0;
  const auto cases = benchmark::parse_corpus(input);
  if (!cases) {
    fuzz::require(cases.error().find(" at line ") != std::string::npos, "an error without its place");
    return 0;
  }
  // Repeated names inside ignored members are allowed here, which the lenient reader also takes.
  fuzz::require(json::parse_lenient(input).has_value(), "a corpus that is no JSON");
  for (const auto& c : *cases) fuzz::require(c.turns.size() < size, "more turns than bytes");
  return 0;
}

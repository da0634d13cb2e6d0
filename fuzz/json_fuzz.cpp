// The strict and the lenient JSON readers and the typed member readers. What the strict reader
// accepts is written back and read again to the same value; the ordered reader agrees with it.
#include "fuzz_input.hpp"
#include "json/json.hpp"

using namespace quillo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const auto strict = json::parse_strict(input);
  const auto ordered = json::parse_strict_ordered(input);
  const auto lenient = json::parse_lenient(input);
  fuzz::require(strict.has_value() == ordered.has_value(), "the ordered reader disagrees");
  if (strict && !input.starts_with("\xEF\xBB\xBF"))
    fuzz::require(lenient.has_value(), "lenient refuses strict JSON");
  if (!strict) {
    fuzz::require(!strict.error().empty(), "an empty error text");
    return 0;
  }
  const std::string written = json::dump_compact(*strict);
  const auto again = json::parse_strict(written);
  fuzz::require(again.has_value() && *again == *strict, "written JSON does not read back to the same value");
  fuzz::require(json::dump_compact(*ordered).size() == written.size(), "the ordered value differs in size");
  if (strict->is_object()) {
    for (const auto& [key, value] : strict->items()) {
      (void)json::optional_string(*strict, key);
      (void)json::optional_bool(*strict, key);
      (void)json::optional_u32(*strict, key);
      (void)json::optional_u64(*strict, key);
      (void)json::optional_i64(*strict, key);
      (void)json::optional_f64(*strict, key);
      (void)json::require_string(*strict, key);
      (void)value;
    }
  } else {
    fuzz::require(!json::require_object(*strict).has_value(), "a non-object passes require_object");
  }
  return 0;
}

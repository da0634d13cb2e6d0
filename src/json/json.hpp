#pragma once
// JSON values (nlohmann-json) and a strict reader for answers, files and messages.
//
// The strict reader accepts exactly one JSON value with optional white space around it, over
// the whole length of the text (a NUL byte is no end), and rejects an object that names a
// member twice (nlohmann would silently keep the last one). Every reader of outside text goes
// through parse_strict or parse_lenient, never through nlohmann's own parse.
// Errors are texts that say what was wrong and where.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/json_fwd.hpp"

namespace quillo::json {

// Strict parse: one value, white space around it allowed, repeated member names rejected.
std::expected<Json, std::string> parse_strict(std::string_view text);
std::expected<OrderedJson, std::string> parse_strict_ordered(std::string_view text);
// The reader of the user's own files and of error answers: like parse_strict, but a leading
// byte order mark is skipped and a repeated member name keeps its last value.
std::expected<Json, std::string> parse_lenient(std::string_view text);
// Like parse_strict_ordered, but an object may repeat a member name: every occurrence is kept, in
// order (find() gives the first). For answers whose record reader decides what a repeat means.
std::expected<OrderedJson, std::string> parse_strict_keeping_repeats(std::string_view text);

// Compact text (no white space), keys in the value's own order; non-ASCII kept as UTF-8.
// Invalid UTF-8 inside strings is written as U+FFFD rather than failing.
std::string dump_compact(const Json& value);
std::string dump_compact(const OrderedJson& value);
// Indented text (2 spaces), as written to the configuration files.
std::string dump_pretty(const OrderedJson& value);

// `text` as a JSON string, quotes included. Only the quote, the backslash and the control
// characters are escaped (\b \t \n \f \r by name, the others as \u00xx); every other byte
// is written as it is: non-ASCII text, U+2028 and ill-formed bytes too.
std::string quote_string(std::string_view text);
void append_quoted_string(std::string& out, std::string_view text);

// Typed member readers for an object. Each error names the member and says why, e.g.
// "member \"expires_in\": expected an unsigned 64-bit integer, found the number 3600.0".
// `require_*` fail when the member is missing; `optional_*` give nullopt when it is missing
// or null. Integers must be whole JSON numbers written without fraction or exponent and in
// range (3600.0 is not a u64; 4294967296 is not a u32; -1 is not unsigned).
std::expected<std::string, std::string> require_string(const Json& object, std::string_view key);
std::expected<bool, std::string> require_bool(const Json& object, std::string_view key);
std::expected<std::uint32_t, std::string> require_u32(const Json& object, std::string_view key);
std::expected<std::uint64_t, std::string> require_u64(const Json& object, std::string_view key);
std::expected<std::int64_t, std::string> require_i64(const Json& object, std::string_view key);
std::expected<double, std::string> require_f64(const Json& object, std::string_view key);

std::expected<std::optional<std::string>, std::string> optional_string(const Json& object,
                                                                       std::string_view key);
std::expected<std::optional<bool>, std::string> optional_bool(const Json& object, std::string_view key);
std::expected<std::optional<std::uint32_t>, std::string> optional_u32(const Json& object,
                                                                      std::string_view key);
std::expected<std::optional<std::uint64_t>, std::string> optional_u64(const Json& object,
                                                                      std::string_view key);
std::expected<std::optional<std::int64_t>, std::string> optional_i64(const Json& object,
                                                                     std::string_view key);
std::expected<std::optional<double>, std::string> optional_f64(const Json& object, std::string_view key);

// Checks that `value` is an object ("expected a JSON object, found a string").
std::expected<void, std::string> require_object(const Json& value);

}  // namespace quillo::json

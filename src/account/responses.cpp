// Readers of the web service's answer records.
#include "account/responses.hpp"

#include <fmt/core.h>

#include "json/json.hpp"
#include "net/net.hpp"

namespace quillo::account {
namespace {

// First step of the readers below: strict parse, then the check that the top level is an object. A
// body such as `[]` parses but fails the second check, so callers can look up members without
// testing the type again.
std::expected<json::Json, std::string> read_object(std::string_view body) {
  auto value = json::parse_strict(body);
  if (!value) return std::unexpected(value.error());
  if (auto object = json::require_object(*value); !object) return std::unexpected(object.error());
  return std::move(*value);
}

// A boolean that defaults to false when missing and may not be null.
std::expected<bool, std::string> bool_or_false(const json::Json& object, std::string_view key) {
  // The lookup separates missing from null: `{}` gives false here, while `{"rejected":null}` goes
  // on to require_bool and becomes an error.
  auto it = object.find(key);
  if (it == object.end()) return false;
  return json::require_bool(object, key);
}

// Reads both correction answers. Record is filled by position, so it must begin with the text and
// then the flag; swapping these members in one of the structs would break the return below.
template <class Record>
std::expected<Record, std::string> read_correction(std::string_view body) {
  auto object = read_object(body);
  if (!object) return std::unexpected(object.error());
  // The text is required even when the answer is a rejection; `{"rejected":true}` alone is a
  // reading error, not a rejected record.
  auto result = json::require_string(*object, "result");
  if (!result) return std::unexpected(result.error());
  auto rejected = bool_or_false(*object, "rejected");
  if (!rejected) return std::unexpected(rejected.error());
  return Record{std::move(*result), *rejected};
}

}  // namespace

// Success does not mean that a token came: `{}` reads as a record with two empty optionals, so the
// caller must test access_token. A refreshToken of the wrong type fails the whole record, even
// beside a good accessToken.
std::expected<RefreshResponse, std::string> read_refresh_response(std::string_view body) {
  auto object = read_object(body);
  if (!object) return std::unexpected(object.error());
  auto access = json::optional_string(*object, "accessToken");
  if (!access) return std::unexpected(access.error());
  auto refresh = json::optional_string(*object, "refreshToken");
  if (!refresh) return std::unexpected(refresh.error());
  return RefreshResponse{std::move(*access), std::move(*refresh)};
}

std::expected<ProcessResponse, std::string> read_process_response(std::string_view body) {
  return read_correction<ProcessResponse>(body);
}

std::expected<FormatResponse, std::string> read_format_response(std::string_view body) {
  return read_correction<FormatResponse>(body);
}

std::expected<CommandResponse, std::string> read_command_response(std::string_view body) {
  auto object = read_object(body);
  if (!object) return std::unexpected(object.error());
  auto result = json::require_string(*object, "result");
  if (!result) return std::unexpected(result.error());
  return CommandResponse{std::move(*result)};
}

// A missing count stays nullopt and is not turned into 0, so callers can tell "not reported" from
// "no words".
std::expected<UsageResponse, std::string> read_usage_response(std::string_view body) {
  auto object = read_object(body);
  if (!object) return std::unexpected(object.error());
  auto words = json::optional_u32(*object, "words_this_week");
  if (!words) return std::unexpected(words.error());
  return UsageResponse{*words};
}

std::string refresh_parse_failed(std::string_view error) {
  return fmt::format("Refresh parse failed: {}", error);
}
std::string process_parse_failed(std::string_view error) {
  return fmt::format("Process response parse failed: {}", error);
}
std::string format_parse_failed(std::string_view error) {
  return fmt::format("Format response parse failed: {}", error);
}
std::string command_parse_failed(std::string_view error) {
  return fmt::format("Command response parse failed: {}", error);
}

// A rejection drops the text that came with it; the caller gets the reason alone. The overload is
// picked by the record type, which is why the two equal-looking structs must stay separate types.
std::expected<std::string, std::string> accepted_result(const ProcessResponse& response) {
  if (response.rejected) return std::unexpected(std::string("LLM output rejected (verification failed)"));
  return response.result;
}

std::expected<std::string, std::string> accepted_result(const FormatResponse& response) {
  if (response.rejected) return std::unexpected(std::string("LLM output rejected (too many word changes)"));
  return response.result;
}

// Falls through to the status line at each failed step: no body, not JSON, not an object, no
// string "error". With status 401, `{"error":"Expired"}` gives "Expired", and `{"error":5}` gives
// "HTTP 401 Unauthorized".
std::string command_failure_text(std::uint16_t status, const std::optional<std::string>& body) {
  if (body) {
    auto value = json::parse_strict(*body);
    if (value && value->is_object()) {
      auto it = value->find("error");
      if (it != value->end() && it->is_string()) return it->get<std::string>();
    }
  }
  return fmt::format("HTTP {}", net::status_text(status));
}

}  // namespace quillo::account

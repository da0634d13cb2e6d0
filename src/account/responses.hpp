#pragma once
// Records read from five answers of the web service, and what their readers report.
//
// Every record is read from the whole answer body with the strict JSON reader: one JSON object,
// white space around it at most; unknown members are skipped; a repeated member, a missing
// required member, a null where none is allowed or a value of the wrong type makes the body
// unreadable, and the reading error (the reader's message) is the whole result.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillo::account {

// Answer of POST /auth/refresh. Both members are optional strings (null reads as absent);
// refreshToken is checked for its type only.
struct RefreshResponse {
  std::optional<std::string> access_token;   // "accessToken"
  std::optional<std::string> refresh_token;  // "refreshToken"
};

// Answer of POST /dictation/process: "result" (string, required), "rejected" (boolean,
// false when missing, never null).
struct ProcessResponse {
  std::string result;
  bool rejected = false;
};

// Answer of POST /dictation/format; same members and rules as ProcessResponse.
struct FormatResponse {
  std::string result;
  bool rejected = false;
};

// Answer of POST /command with a 2xx status: "result" (string, required).
struct CommandResponse {
  std::string result;
};

// Answer of POST /usage/report: "words_this_week", an unsigned 32-bit whole number (no
// fraction, no exponent), optional, null reads as absent.
struct UsageResponse {
  std::optional<std::uint32_t> words_this_week;
};

std::expected<RefreshResponse, std::string> read_refresh_response(std::string_view body);
std::expected<ProcessResponse, std::string> read_process_response(std::string_view body);
std::expected<FormatResponse, std::string> read_format_response(std::string_view body);
std::expected<CommandResponse, std::string> read_command_response(std::string_view body);
std::expected<UsageResponse, std::string> read_usage_response(std::string_view body);

// The texts the reading operations report a reading error with.
std::string refresh_parse_failed(std::string_view error);  // "Refresh parse failed: {}"
std::string process_parse_failed(std::string_view error);  // "Process response parse failed: {}"
std::string format_parse_failed(std::string_view error);   // "Format response parse failed: {}"
std::string command_parse_failed(std::string_view error);  // "Command response parse failed: {}"

// A correction answer's text, or its rejection: "LLM output rejected (verification failed)"
// for ProcessResponse, "LLM output rejected (too many word changes)" for FormatResponse.
std::expected<std::string, std::string> accepted_result(const ProcessResponse& response);
std::expected<std::string, std::string> accepted_result(const FormatResponse& response);

// The failure text of a command request answered outside 200-299: the string member "error"
// of a JSON object body, else "HTTP {}" with the status and its reason phrase. `body` is
// nullopt when the body could not be read.
std::string command_failure_text(std::uint16_t status, const std::optional<std::string>& body);

}  // namespace quillo::account

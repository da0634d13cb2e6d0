#include "dictation/server_correction.hpp"

#include <cmath>
#include <string_view>
#include <utility>

#include "account/responses.hpp"
#include "dictation/log_target.hpp"
#include "log/log.hpp"
#include "net/net.hpp"

namespace quillo::dictation {
namespace {

using detail::log_target;

json::Json optional_text(const std::optional<std::string>& value) {
  return value ? json::Json(*value) : json::Json(nullptr);
}

// Made on the first process request and kept for the program's life, so its connections can be
// reused from one dictation to the next; the function-local static makes concurrent first uses
// create it once.
const net::HttpClient& process_client() {
  static const net::HttpClient client;
  return client;
}

}  // namespace

json::Json process_body(const CorrectionRequest& request) {
  json::Json candidates = json::Json::array();
  for (const auto& c : request.candidates) {
    json::Json item = json::Json::object();
    item["candidates"] = c.candidates;
    item["confidence"] = std::isfinite(c.confidence) ? json::Json(c.confidence) : json::Json(nullptr);
    item["original"] = c.original;
    item["position"] = static_cast<std::uint64_t>(c.position);
    candidates.push_back(std::move(item));
  }
  json::Json body = json::Json::object();
  body["app"] = optional_text(request.app_name);
  body["candidates"] = std::move(candidates);
  body["precedingText"] = optional_text(request.preceding_text);
  body["reasons"] = request.reasons;
  body["score"] = request.score;
  body["text"] = request.text;
  body["windowTitle"] = optional_text(request.window_title);
  return body;
}

json::Json format_body(const CorrectionRequest& request) {
  json::Json body = json::Json::object();
  body["reasons"] = request.reasons;
  body["score"] = request.score;
  body["text"] = request.text;
  return body;
}

namespace {

std::optional<std::string> readable_body(const net::Response& response) {
  if (response.body) return *response.body;
  return std::nullopt;
}

}  // namespace

runtime::Task<CorrectionResult> process_with_server(CorrectionRequest request) {
  auto http = net::Request::post(request.api_url + "/dictation/process");
  http.bearer(request.access_token).json(process_body(request));
  auto answer = co_await process_client().send(std::move(http));
  if (!answer) co_return std::unexpected("Process request failed: " + answer.error().to_string());
  if (answer->status == 404) {
    log::info(log_target, "Process endpoint not found, falling back to format endpoint");
    co_return co_await format_with_server(std::move(request));
  }
  if (!answer->is_success())
    co_return std::unexpected(account::command_failure_text(answer->status, readable_body(*answer)));
  if (!answer->body)
    co_return std::unexpected(account::process_parse_failed(answer->body.error().to_string()));
  auto parsed = account::read_process_response(*answer->body);
  if (!parsed) co_return std::unexpected(account::process_parse_failed(parsed.error()));
  co_return account::accepted_result(*parsed);
}

runtime::Task<CorrectionResult> format_with_server(CorrectionRequest request) {
  const net::HttpClient client;  // this request's own
  auto http = net::Request::post(request.api_url + "/dictation/format");
  http.bearer(request.access_token).json(format_body(request));
  auto answer = co_await client.send(std::move(http));
  if (!answer) co_return std::unexpected("Format request failed: " + answer.error().to_string());
  if (!answer->is_success())
    co_return std::unexpected(account::command_failure_text(answer->status, readable_body(*answer)));
  if (!answer->body)
    co_return std::unexpected(account::format_parse_failed(answer->body.error().to_string()));
  auto parsed = account::read_format_response(*answer->body);
  if (!parsed) co_return std::unexpected(account::format_parse_failed(parsed.error()));
  co_return account::accepted_result(*parsed);
}

runtime::Task<std::expected<CorrectionResult, runtime::TimedOut>> server_format_timeout(
    CorrectionRequest request) {
  co_return co_await runtime::timeout(server_format_limit, process_with_server(std::move(request)));
}

}  // namespace quillo::dictation

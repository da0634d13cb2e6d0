/*
 * Sends a dictated text to the web service for correction and turns each outcome into a result or
 * an error text. `server_format_timeout` bounds the whole exchange, `process_with_server` tries
 * the fuller endpoint first, and `format_with_server` serves as its fallback when that endpoint
 * does not exist. Both read the answer in the same order: exchange, JSON body, expected fields,
 * accepted result.
 */
#include "dictation/server_correction.hpp"

#include <cmath>
#include <string_view>
#include <utility>

#include "account/responses.hpp"
#include "dictation/log_target.hpp"
#include "log/log.hpp"
#include "net/api.hpp"
#include "net/net.hpp"

namespace quillo::dictation {
namespace {

using detail::log_target;

// An absent value is sent as an explicit null, so the key is present in every body.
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
    // JSON has no NaN or infinity, so a confidence that is not finite is sent as null.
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

// A smaller body than the process one: candidates, application, window title and preceding text
// are left out, so a fallback corrects without that context.
json::Json format_body(const CorrectionRequest& request) {
  json::Json body = json::Json::object();
  body["reasons"] = request.reasons;
  body["score"] = request.score;
  body["text"] = request.text;
  return body;
}

namespace {

net::Api service(const CorrectionRequest& request) {
  return net::Api::with_token(request.api_url, request.access_token);
}

// With `success_only`, a refused status arrives as an error of kind `status`, which the 404 check
// and `failure_text` rely on.
net::ApiRequest bearer_post(std::string path, json::OrderedJson body) {
  return net::ApiRequest::post(std::move(path))
      .with_auth(net::Auth::bearer)
      .with_rule(net::StatusRule::success_only)
      .with_json(std::move(body));
}

// A refused status in the words of the web service's error answer; a failed exchange after
// `prefix`.
std::string failure_text(std::string_view prefix, const net::ApiError& error) {
  // The prefix is used only when the exchange itself failed; a refused status is worded from its
  // code and body alone.
  if (error.kind == net::ApiErrorKind::status)
    return account::command_failure_text(error.status.value_or(0), error.body);
  return std::string(prefix) + error.to_string();
}

}  // namespace

runtime::Task<CorrectionResult> process_with_server(CorrectionRequest request) {
  // The request is only read here, not moved, because the fallback below still needs it whole.
  auto answer = co_await service(request).send(
      bearer_post("/dictation/process", json::OrderedJson(process_body(request))), process_client());
  // Only a 404 leads to the fallback. Other statuses and failed connections are returned as errors
  // without a second attempt.
  if (!answer && answer.error().kind == net::ApiErrorKind::status && answer.error().status == 404) {
    log::info(log_target, "Process endpoint not found, falling back to format endpoint");
    co_return co_await format_with_server(std::move(request));
  }
  if (!answer) co_return std::unexpected(failure_text("Process request failed: ", answer.error()));
  // Invalid JSON and JSON without the expected content are separate checks, but both are reported
  // as a parse failure.
  if (!answer->body)
    co_return std::unexpected(account::process_parse_failed(answer->body.error().to_string()));
  auto parsed = account::read_process_response(*answer->body);
  if (!parsed) co_return std::unexpected(account::process_parse_failed(parsed.error()));
  co_return account::accepted_result(*parsed);
}

runtime::Task<CorrectionResult> format_with_server(CorrectionRequest request) {
  // This request's own client.
  auto answer = co_await service(request).send(
      bearer_post("/dictation/format", json::OrderedJson(format_body(request))));
  // There is no further fallback: a 404 from this endpoint is reported like any other refused
  // status.
  if (!answer) co_return std::unexpected(failure_text("Format request failed: ", answer.error()));
  if (!answer->body)
    co_return std::unexpected(account::format_parse_failed(answer->body.error().to_string()));
  auto parsed = account::read_format_response(*answer->body);
  if (!parsed) co_return std::unexpected(account::format_parse_failed(parsed.error()));
  co_return account::accepted_result(*parsed);
}

runtime::Task<std::expected<CorrectionResult, runtime::TimedOut>> server_format_timeout(
    CorrectionRequest request) {
  // One limit covers the fallback too: after a slow 404, the format request has only the remaining
  // time. The outer error means time ran out; the inner result carries the service's own failure.
  co_return co_await runtime::timeout(server_format_limit, process_with_server(std::move(request)));
}

}  // namespace quillo::dictation

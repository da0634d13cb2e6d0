/*
 * Builds the JSON body for one dictation's usage figures, posts it under a time limit and hands
 * the returned word count to the pages. Failures from sending, reading and parsing are turned into
 * text on the way up, so report_usage has one place to log them, and its caller receives no
 * result.
 */
#include "dictation/usage_report.hpp"

#include <expected>
#include <string_view>
#include <utility>

#include "account/responses.hpp"
#include "dictation/log_target.hpp"
#include "log/log.hpp"
#include "net/api.hpp"
#include "platform/event_names.hpp"
#include "platform/shell.hpp"

namespace quillo::dictation {
namespace {

using detail::log_target;

// The week's word count (none when the answer has none), or the failure's description.
runtime::Task<std::expected<std::optional<std::uint32_t>, std::string>> post_usage(std::string api_url,
                                                                                   std::string access_token,
                                                                                   json::OrderedJson body) {
  const net::Api api = net::Api::with_token(std::move(api_url), std::move(access_token));
  auto answer = co_await api.send(net::ApiRequest::post("/usage/report")
                                      .with_auth(net::Auth::bearer)
                                      .with_rule(net::StatusRule::client_check)
                                      .with_json(std::move(body)));
  if (!answer) co_return std::unexpected(answer.error().to_string());
  // The body is a result of its own: an answer can arrive and its body still be unreadable. Both
  // cases end as a description, like a parse failure below.
  if (!answer->body) co_return std::unexpected(answer->body.error().to_string());
  auto parsed = account::read_usage_response(*answer->body);
  if (!parsed) co_return std::unexpected(parsed.error());
  co_return parsed->words_this_week;
}

}  // namespace

// The order of the assignments is the order of the members in the body, so moving a line changes
// what is sent. Absent optional values and an empty word list add no member at all.
json::OrderedJson usage_report_body(const UsageReport& report) {
  json::OrderedJson body = json::OrderedJson::object();
  body["session_id"] = report.session_id;
  body["word_count"] = report.word_count;
  body["audio_seconds"] = report.audio_seconds;
  body["provider"] = report.provider;
  if (report.session_duration_ms) body["session_duration_ms"] = *report.session_duration_ms;
  if (report.speech_model) body["speech_model"] = *report.speech_model;
  if (report.process_name) body["process_name"] = *report.process_name;
  body["language"] = report.language;
  body["platform"] = "windows";
  if (!report.corrected_words.empty()) body["corrected_words"] = report.corrected_words;
  return body;
}

runtime::Task<void> report_usage(platform::AppHandle app, std::string api_url, std::string access_token,
                                 std::string log_prefix, UsageReport report) {
  auto body = usage_report_body(report);
  // The outcome has three layers: no value means the time ran out, an inner error means the post
  // failed, and the innermost optional is the count. That last test asks for presence, not for a
  // non-zero number, so a count of 0 is still emitted as "0", while an answer without a count ends
  // silently.
  auto outcome = co_await runtime::timeout(
      usage_report_limit, post_usage(std::move(api_url), std::move(access_token), std::move(body)));
  if (!outcome) {
    log::error(log_target, "[{}] Usage timeout", log_prefix);
  } else if (!*outcome) {
    log::error(log_target, "[{}] Usage failed: {}", log_prefix, outcome->error());
  } else if (const auto words = **outcome) {
    (void)app->emit(platform::events::usage_updated, std::to_string(*words));
  }
}

}  // namespace quillo::dictation

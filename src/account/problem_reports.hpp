#pragma once
// Problem reports of one past dictation or Vaver Avor, sent to "/transcripts/report": the page's
// report object, with the session's recording attached while the program still holds it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "app/app_state_fwd.hpp"
#include "json/json.hpp"
#include "runtime/runtime.hpp"

namespace quillo::account {

// Both report requests are bounded; a time-out before the answer's head is a failed connection,
// one while its body is read a failed request.
inline constexpr std::chrono::seconds report_timeout{30};

// The service's answer to a report: its JSON below 400 (an empty object for a body that is no
// JSON), else "{status}:{error}" with the answer's "error" string or "Request failed". A body that
// could not be read fails with "Request failed", whatever the status.
std::expected<json::OrderedJson, std::string> read_report_answer(std::uint16_t status,
                                                                 const std::optional<std::string>& body);

// Command api_post_report_multipart: the report as the multipart part "report" and, when
// `audio_path` is one of the held session recordings, its file as "audio". Answers the service's
// JSON (an empty object when the answer is no JSON), or "{status}:{error}" from 400 on.
runtime::Task<std::expected<json::OrderedJson, std::string>> api_post_report_multipart(
    app::AppState& state, json::OrderedJson report, std::optional<std::string> audio_path);

// Command api_post: the same report as a JSON body; `endpoint` must be "/transcripts/report".
runtime::Task<std::expected<json::OrderedJson, std::string>> api_post(app::AppState& state,
                                                                      std::string endpoint,
                                                                      json::OrderedJson body);

}  // namespace quillo::account

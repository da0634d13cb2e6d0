#pragma once
// The web service's correction of a locally formatted dictation: POST /dictation/process with the
// text, its score, the words the local passes left unresolved and three items of context, falling
// back to the older POST /dictation/format when the first path is not there (HTTP 404). The whole
// exchange is bounded by server_format_timeout.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "formatting/formatting.hpp"
#include "json/json.hpp"
#include "runtime/runtime.hpp"

namespace quillo::dictation {

// The corrected text, or the error message.
using CorrectionResult = std::expected<std::string, std::string>;

struct CorrectionRequest {
  std::string api_url;
  std::string access_token;
  std::string text;
  std::int32_t score = 0;
  std::vector<std::string> reasons;
  std::vector<formatting::CorrectionCandidate> candidates;  // unresolved, possibly none
  std::optional<std::string> preceding_text;
  std::optional<std::string> window_title;
  std::optional<std::string> app_name;
};

// The two bodies, members in ascending byte order of their names (explicit nulls for missing
// context; a candidate's non-finite confidence as null).
json::Json process_body(const CorrectionRequest& request);
json::Json format_body(const CorrectionRequest& request);

// One process request on the program's shared process client; 404 falls back to the format path.
runtime::Task<CorrectionResult> process_with_server(CorrectionRequest request);
// One format request on a client of its own.
runtime::Task<CorrectionResult> format_with_server(CorrectionRequest request);

inline constexpr std::chrono::seconds server_format_limit{3};

// process_with_server within 3 s from now: the result, or TimedOut (the call is then abandoned and
// a late answer has no effect).
runtime::Task<std::expected<CorrectionResult, runtime::TimedOut>> server_format_timeout(
    CorrectionRequest request);

}  // namespace quillo::dictation

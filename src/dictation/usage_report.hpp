#pragma once
// The usage report of one dictation: its figures posted to /usage/report on a detached task, and
// the user's word count of the week passed on to the pages as `usage-updated`.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "platform/app_handle.hpp"
#include "runtime/runtime.hpp"

namespace quillo::dictation {

struct UsageReport {
  std::string session_id;
  std::uint32_t word_count = 0;
  double audio_seconds = 0.0;
  std::string provider;
  std::optional<std::uint64_t> session_duration_ms;
  std::optional<std::string> speech_model;
  std::optional<std::string> process_name;  // none when the target's name is empty
  std::string language;
  std::vector<std::string> corrected_words;  // left out of the body when empty
};

// The body in its wire order; absent optional members are left out, never null.
json::OrderedJson usage_report_body(const UsageReport& report);

inline constexpr std::chrono::seconds usage_report_limit{10};

// Posts the report with `access_token` on a client of its own, within 10 s; logs a failure or
// the time-out with `log_prefix`, emits `usage-updated` for a number. Start it detached.
runtime::Task<void> report_usage(platform::AppHandle app, std::string api_url, std::string access_token,
                                 std::string log_prefix, UsageReport report);

}  // namespace quillo::dictation

#pragma once
// The dictation's one error path: every `dictation-error` the program sends goes out here. A
// report logs its line first (when it has one), then sends the message for the user to every
// window, then plays the error cue (when asked).
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_fwd.hpp"
#include "platform/app_handle.hpp"

namespace quillo::dictation {

// The line logged at error level before the event.
struct ErrorLine {
  std::string_view target;
  std::string text;
};

enum class ErrorCue { none, play };

void report_error(const platform::AppHandle& app, std::string_view message,
                  std::optional<ErrorLine> line = std::nullopt, ErrorCue cue = ErrorCue::none);

// A dictation start that failed: logged at error level with `line` (its "{}" the error), then
// sent as `dictation-error` with the error. Nothing for a start that did not fail.
void report_failed_start(const platform::AppHandle& app, const std::expected<void, std::string>& started,
                         std::string_view line);

// The same through a sender of the caller's own (the output worker's, which tests replace).
using EventSender = std::function<void(std::string_view event, const json::OrderedJson& payload)>;
void report_error(const EventSender& send, std::string_view message,
                  std::optional<ErrorLine> line = std::nullopt);

}  // namespace quillo::dictation

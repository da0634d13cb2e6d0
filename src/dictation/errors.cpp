/*
 * Reports a dictation failure through one of two senders, the app handle or a function the caller
 * gives; only the handle's form can play a cue. Both share `log_line`, which skips a report that
 * has no line.
 */
#include "dictation/errors.hpp"

#include "audio/audio.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "platform/event_names.hpp"
#include "platform/shell_events.hpp"

namespace quillo::dictation {
namespace {

void log_line(const std::optional<ErrorLine>& line) {
  if (line) log::error(line->target, "{}", line->text);
}

}  // namespace

void report_error(const platform::AppHandle& app, std::string_view message, std::optional<ErrorLine> line,
                  ErrorCue cue) {
  log_line(line);
  platform::emit_text(app, platform::events::dictation_error, message);
  if (cue == ErrorCue::play) audio::spawn_error_cue();
}

void report_failed_start(const platform::AppHandle& app, const std::expected<void, std::string>& started,
                         std::string_view line) {
  if (started) return;
  // `line` is a format string known only at run time, hence `fmt::runtime`: "Start: {}" with the
  // error "no device" logs "Start: no device", while the user gets the bare error.
  report_error(app, started.error(),
               ErrorLine{log::target::lib, fmt::format(fmt::runtime(line), started.error())});
}

void report_error(const EventSender& send, std::string_view message, std::optional<ErrorLine> line) {
  log_line(line);
  send(platform::events::dictation_error, json::OrderedJson(std::string(message)));
}

}  // namespace quillo::dictation

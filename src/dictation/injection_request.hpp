#pragma once
// The message of the insertion queue and its answer. Header-only, so the application core can
// hold the queue without linking the engine.
#include <cstdint>
#include <optional>
#include <string>

#include "context/context.hpp"
#include "runtime/runtime.hpp"

namespace quillo::dictation {

// The output worker's answer to one request.
struct InjectionAck {
  // "empty text", "aborted", "empty after trim", or the paste's error; none after a paste.
  std::optional<std::string> error;
  std::uint64_t inject_duration_ms = 0;  // time spent pasting; 0 when nothing was pasted
  bool success = false;
  // The keys that pasted ("Ctrl+V", "Ctrl+Shift+V", "Shift+Insert"); none when nothing was.
  std::optional<std::string> paste_keys;
  bool operator==(const InjectionAck&) const = default;
};

// One final text of a session, where it goes, and the figures its latency is reported with.
struct InjectionRequest {
  std::optional<runtime::OneshotSender<InjectionAck>> ack;
  std::string text;
  // Lower case without extension; empty when the dictation had no target.
  std::string target_process_name;
  std::string session_id;
  context::CursorContext cursor;
  std::optional<runtime::TimePoint> stopped_at;
  std::optional<runtime::TimePoint> force_endpoint_at;
  std::optional<runtime::TimePoint> final_at;
  std::optional<runtime::TimePoint> handoff_at;
};

}  // namespace quillo::dictation

#pragma once
// What the stages of one background session hand on to each other; not included outside
// src/dictation/.
#include <cstdint>
#include <optional>
#include <string>

#include "dictation/bg_session.hpp"
#include "dictation/session.hpp"
#include "platform/app_handle.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "stt/stt.hpp"

namespace quillo::dictation::detail {

// A session that streamed its audio and saw the stop.
struct StreamedSession {
  std::string prefix;                     // "[" + the first 8 characters of the id + "]"
  std::optional<runtime::Permit> permit;  // the speech slot, held until the connection is closed
  std::uint64_t token_fetch_ms = 0;       // 0 for a pre-fetched token
  std::uint64_t connect_ms = 0;
  std::string provider;
  std::optional<stt::SttConnection> connection;
  std::optional<runtime::TimePoint> stopped_at;
};

// A session whose transcript is collected and settled.
struct TranscribedSession {
  CollectionResult result = CollectionResult::none;
  bool aborted = false;
  double elapsed_seconds = 0;  // since the capture started
  std::optional<runtime::TimePoint> force_endpoint_at;
  std::optional<runtime::TimePoint> final_at;
  std::vector<std::string> vocab_corrections;
  SettledText settled;
  std::shared_ptr<TranscriptCollection> collection;
};

// Collection, the local passes, scoring and the route.
runtime::Task<TranscribedSession> transcribe(platform::AppHandle app, DictationSession& session,
                                             const std::string& window_title, StreamedSession& run,
                                             runtime::RandomSource random);

// The transcript, the local passes, the route, the hand-off and the end of the session.
runtime::Task<void> transcribe_and_finish(platform::AppHandle app, DictationSession& session,
                                          std::string window_title, StreamedSession run,
                                          runtime::RandomSource random);

}  // namespace quillo::dictation::detail

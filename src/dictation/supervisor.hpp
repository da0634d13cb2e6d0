#pragma once
// The session supervisor: runs one dictation's background session as a task of its own, reports
// a session that failed, starts the pre-fetch of the next speech token and repairs the dictation
// state when the session ended while its own recording was still marked as running.
#include "dictation/session.hpp"

namespace quillo::dictation {

runtime::Task<void> supervise_bg_session(DictationSession session);

// The supervisor's part around any session task of the dictation `session_id`: await it, report
// its failure, start the token pre-fetch and apply the end-of-session state rule.
runtime::Task<void> supervise_session_task(platform::AppHandle app, std::string session_id,
                                           runtime::Task<void> session_task);

}  // namespace quillo::dictation

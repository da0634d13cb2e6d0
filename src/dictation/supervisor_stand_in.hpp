#pragma once
// Stand-in for the session supervisor and the background session until they land: it waits
// for the dictation's stop signal, takes the recorded audio from the ring buffer and discards
// it, then applies the supervisor's end-of-session rule to the state. Nothing is transcribed.
#include "dictation/session.hpp"

namespace quillo::dictation {

runtime::Task<void> supervise_bg_session(DictationSession session);

}  // namespace quillo::dictation

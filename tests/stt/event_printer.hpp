/*
 * Prints an event's kind and main contents, so a failed comparison in a test can be read.
 */
#pragma once
// Readable test output for events.
#include <ostream>

#include "stt/turn_types.hpp"

namespace quillo::stt {

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SttEvent. A Final shows its word count but no other figures, so two that differ elsewhere can
// print alike.
inline void PrintTo(const SttEvent& event, std::ostream* out) {
  if (const auto* e = event.get_if<SttEvent::Partial>()) *out << "Partial(" << e->text << ")";
  if (const auto* e = event.get_if<SttEvent::Final>())
    *out << "Final(" << e->text << ", words=" << e->meta.word_count << ")";
  if (const auto* e = event.get_if<SttEvent::UnformattedFinal>())
    *out << "UnformattedFinal(" << e->text << ")";
  if (const auto* e = event.get_if<SttEvent::Error>()) *out << "Error(" << e->message << ")";
  if (const auto* e = event.get_if<SttEvent::SessionMeta>()) {
    *out << "SessionMeta(" << (e->audio_duration_ms ? std::to_string(*e->audio_duration_ms) : "None") << ", "
         << (e->session_duration_ms ? std::to_string(*e->session_duration_ms) : "None") << ")";
  }
  if (event.is<SttEvent::SessionEnd>()) *out << "SessionEnd";
}

}  // namespace quillo::stt

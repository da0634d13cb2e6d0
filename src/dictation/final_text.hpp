#pragma once
// The dictation's text, built turn by turn from the speech service's final turns: spoken editing
// commands (line breaks, punctuation, symbols, list items, capitals, case styles, "undo that")
// are carried out, everything else is appended with the spacing and sentence rules, and every
// piece added is shown to the pages as `transcript-final`.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/account_session.hpp"
#include "app/app_state_fwd.hpp"
#include "app/guarded.hpp"
#include "formatting/formatting.hpp"
#include "json/json.hpp"
#include "platform/app_handle.hpp"
#include "platform/keys.hpp"
#include "runtime/runtime.hpp"
#include "spoken_commands/final_turns.hpp"
#include "spoken_commands/spoken_commands.hpp"

namespace quillo::dictation {

using spoken_commands::CaseStyle;

// The text of one dictation, behind its own lock; only ever appended to here, apart from one
// trailing space (punctuation) or one trailing full stop (a sentence that goes on).
using FinalText = app::Guarded<std::string>;

// What one dictation remembers between its turns. Only its own session's task touches it.
using FinalTextState = spoken_commands::FinalTurnState;

// What the handling reaches outside itself.
struct FinalTextServices {
  // Sends `transcript-final` with the payload; a failure is ignored.
  std::function<void(const json::OrderedJson& payload)> emit_transcript_final;
  // The account session, for the custom vocabulary of the corrected text of the event (it
  // outlives the dictation).
  const app::AccountSession* account = nullptr;
  // The input simulator, for "undo that".
  std::shared_ptr<platform::KeySimulator> keys;
};

// The services of the running program: events through the shell, the shared state's vocabulary
// and the machine's key simulator.
FinalTextServices final_text_services(const platform::AppHandle& app);

// Handles one final turn. `language` is the language setting ("auto" or a code) and
// `turn_language` the code the speech service gave the turn. `now` is when the turn is handled.
void handle_final_transcript(const FinalTextServices& services, std::string_view text,
                             std::string_view language, const std::optional<std::string>& turn_language,
                             FinalText& final_text, FinalTextState& state,
                             runtime::TimePoint now = runtime::now());
void handle_final_transcript(const platform::AppHandle& app, std::string_view text, std::string_view language,
                             const std::optional<std::string>& turn_language, FinalText& final_text,
                             FinalTextState& state);

// Appends a piece of ordinary text with the spacing and sentence-continuation rules and sends it
// (vocabulary-corrected for an English dictation) as `transcript-final`.
void append_final_segment(const FinalTextServices& services, std::string_view segment,
                          std::string_view language, const std::optional<std::string>& turn_language,
                          FinalText& final_text);

// Ctrl+Z in the focused application, around the modifiers the user holds.
std::expected<void, std::string> simulate_undo(platform::KeySimulator& keys);

}  // namespace quillo::dictation

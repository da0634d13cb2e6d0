#pragma once
// The rules that build a dictation's text from its final turns: spoken editing commands (line
// breaks, punctuation, symbols, list items, capitals, case styles, "undo that") are carried
// out, everything else is appended with the spacing and sentence rules. The dictation engine
// and the benchmark program's simulation both run these; what they do with the pieces added,
// the lock around the text and the undo are theirs.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "spoken_commands/spoken_commands.hpp"

namespace quillo::spoken_commands {

using TurnClock = std::chrono::steady_clock;

// What one dictation remembers between its final turns.
struct FinalTurnState {
  std::optional<TurnClock::time_point> last_append_at;  // drives the 400 ms rule
  std::uint8_t list_number = 0;                         // last numbered item, 0 for none
  bool all_caps = false;
  bool title_case_next = false;
  std::optional<std::pair<CaseStyle, TurnClock::time_point>> pending_case_style;
};

// One piece a turn added to the text (or the spoken undo).
struct FinalTextPiece {
  enum class Kind {
    segment,      // ordinary text, joined with the spacing rules
    styled,       // words in a case style
    newline,      // "\n" or "\n\n"
    punctuation,  // replaces one trailing space
    symbol,
    list,     // "N. " or "- "
    command,  // "[undo]"
  };
  Kind kind;
  std::string_view text;
};

// Where the turns go. Only the text is required.
class FinalTextTarget {
 public:
  virtual ~FinalTextTarget() = default;
  // Runs `change` on the text, under whatever guards it.
  virtual void edit(const std::function<void(std::string&)>& change) = 0;
  // A piece added: line breaks, punctuation, symbols and list labels are reported inside their
  // edit, text and styled words after it.
  virtual void added(const FinalTextPiece& piece) { (void)piece; }
  // "undo that"; `in_sentences` when it was one sentence of a longer turn.
  virtual void undo(bool in_sentences) { (void)in_sentences; }
};

// Handles one final turn at `now`.
void apply_final_turn(std::string_view turn, FinalTurnState& state, FinalTextTarget& target,
                      TurnClock::time_point now);

// Appends ordinary text with the spacing and sentence rules and reports it as a segment.
void append_final_segment(std::string_view segment, FinalTextTarget& target);

// Joins a segment to the text: the first segment is the text; a full stop before a lower-case
// continuation (or an opening mark and then one) goes; one space between, unless either side
// already has it or the text ends in a line break.
void join_segment(std::string& text, std::string_view segment);

}  // namespace quillo::spoken_commands

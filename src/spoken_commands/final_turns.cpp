/*
 * Turns each final turn of dictated speech into edits of a FinalTextTarget, carrying out spoken
 * commands and appending the rest as text. apply_final_turn cleans the turn, tries it as separate
 * sentences, then as one command, and falls back to handle_ordinary_text. FinalTurnState carries
 * what one turn leaves for the next: capitals, title case, a pending case style, the list number
 * and the time of the last append. The caller passes in the time, and what is added is also
 * reported to the target as a typed piece.
 */
#include "spoken_commands/final_turns.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "formatting/formatting.hpp"
#include "text/text.hpp"

namespace quillo::spoken_commands {
namespace {

using namespace std::chrono_literals;
using Kind = SpokenCommand::Kind;
using Piece = FinalTextPiece::Kind;

// An append counts as recent for less than this; at exactly 400 ms it no longer does.
constexpr auto recent_append = 400ms;
constexpr auto pending_style_lifetime = 3s;
constexpr std::uint8_t max_list_number = 99;

bool is_recent(const FinalTurnState& state, TurnClock::time_point now) {
  return state.last_append_at && now - *state.last_append_at < recent_append;
}

bool is_ascii_punctuation(char c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

bool ends_with_line_break(std::string_view s) { return s.ends_with('\n'); }

// Trailing white space, then trailing en and em dashes, go.
std::string_view clean_up(std::string_view text) {
  // Each of the two dashes takes three bytes in UTF-8, hence the 3 removed below.
  text = text::trim_end(text);
  while (text.ends_with("\u2013") || text.ends_with("\u2014")) text.remove_suffix(3);
  return text;
}

// A cheap test before any splitting; a mark at the very end, as in "Hello.", does not count.
bool has_sentence_break(std::string_view text) {
  return text.find(". ") != std::string_view::npos || text.find("! ") != std::string_view::npos ||
         text.find("? ") != std::string_view::npos;
}

// The sentences of a turn split at a terminator followed by a space; the terminators go.
std::vector<std::string_view> split_sentences(std::string_view text) {
  // The segments are views into `text`, which must outlive them. "Hello. New line. World." gives
  // "Hello", "New line" and "World".
  std::vector<std::string_view> segments;
  std::string_view rest = text;
  while (true) {
    const std::size_t at = rest.find_first_of(".!?");
    // A mark with no space after it, as in "3.5", ends the splitting: all that is left becomes the
    // last segment.
    if (at == std::string_view::npos || at + 1 >= rest.size() || rest[at + 1] != ' ') break;
    if (auto segment = text::trim(rest.substr(0, at)); !segment.empty()) segments.push_back(segment);
    rest = text::trim_start(rest.substr(at + 2));
  }
  std::string_view last = text::trim(rest);
  while (!last.empty() && (last.back() == '.' || last.back() == '!' || last.back() == '?'))
    last.remove_suffix(1);
  if (!last.empty()) segments.push_back(last);
  return segments;
}

// The case style named by the first two words of a turn ("camel case user id").
std::optional<CaseStyle> leading_case_style(std::string_view first, std::string_view second) {
  static constexpr std::array<std::pair<std::string_view, CaseStyle>, 5> styles = {{
      {"camel case", CaseStyle::Camel},
      {"pascal case", CaseStyle::Pascal},
      {"snake case", CaseStyle::Snake},
      {"screaming snake", CaseStyle::ScreamingSnake},
      {"kebab case", CaseStyle::Kebab},
  }};
  const std::string phrase = std::string(first) + " " + std::string(second);
  for (const auto& [name, style] : styles) {
    if (phrase == name) return style;
  }
  return std::nullopt;
}

// The text as all-capitals or title case make it; title case is used up here.
std::string shaped_text(FinalTurnState& state, std::string_view text) {
  // Capitals win over title case, and a waiting title case is kept until a text comes with
  // capitals off.
  if (state.all_caps) return text::to_upper(text);
  if (state.title_case_next) {
    state.title_case_next = false;
    return title_case(text);
  }
  return std::string(text);
}

// Capitals on or off, or title case for the next text: commands that only set the state.
void set_case_mode(const SpokenCommand& command, FinalTurnState& state) {
  if (command.kind == Kind::CapsOn) state.all_caps = true;
  if (command.kind == Kind::CapsOff) state.all_caps = false;
  if (command.kind == Kind::TitleCase) state.title_case_next = true;
}

void append_numbered_item(FinalTextTarget& target, FinalTurnState& state, std::uint8_t n) {
  // Kept so that a later NextNumber goes on from here, also after a number spoken out of order.
  state.list_number = n;
  const std::string label = std::to_string(n) + ". ";
  // The label starts a line of its own, but the piece reported is the label without that line
  // break. last_append_at is left alone, so a line break command may follow at once.
  target.edit([&](std::string& text) {
    if (!text.empty() && !ends_with_line_break(text)) text += '\n';
    text += label;
    target.added({Piece::list, label});
  });
}

// Ordinary text: a leading case style, a pending one, or a plain append.
void handle_ordinary_text(std::string_view cleaned, FinalTurnState& state, FinalTextTarget& target,
                          TurnClock::time_point now) {
  // Closing punctuation is set aside so that it does not become part of a styled name.
  std::size_t core_end = cleaned.size();
  while (core_end > 0 && is_ascii_punctuation(cleaned[core_end - 1])) --core_end;
  const std::string_view core = cleaned.substr(0, core_end);
  std::string_view suffix = cleaned.substr(core_end);
  // A lone full stop is the end of the spoken sentence, not of the name: "camel case user id."
  // loses it, while "camel case user id?" keeps its question mark.
  if (suffix == ".") suffix = {};

  std::optional<std::string> styled;
  // Right after an append the style's name is taken as running speech; a pending style is still
  // looked at below.
  if (!is_recent(state, now)) {
    const std::string_view trimmed = text::trim(core);
    std::vector<std::string> normalized;
    // The normalized words serve only to recognize the style's name; the styled text is built from
    // the words as they came.
    for (std::string_view word : text::split_whitespace(trimmed)) {
      if (std::string n = formatting::normalize_word(word); !n.empty()) normalized.push_back(std::move(n));
    }
    if (normalized.size() >= 2) {
      if (const auto style = leading_case_style(normalized[0], normalized[1])) {
        const std::vector<std::string_view> words = text::split_whitespace(trimmed);
        // A style's name with nothing after it has no words to shape and goes on to the steps
        // below.
        if (words.size() > 2) {
          const std::vector<std::string_view> rest(words.begin() + 2, words.end());
          styled = apply_case_style(*style, rest) + std::string(suffix);
          state.pending_case_style.reset();
        }
      }
    }
  }
  if (!styled) {
    // Taken out of the state even when too old, so a pending style is tried on one text at most.
    // Set at 0 s, it still applies at 2.9 s but not at 3 s.
    const auto pending = std::exchange(state.pending_case_style, std::nullopt);
    if (pending && now - pending->second < pending_style_lifetime) {
      const std::vector<std::string_view> words = text::split_whitespace(core);
      if (!words.empty()) styled = apply_case_style(pending->first, words) + std::string(suffix);
    }
  }
  if (!styled) {
    // The whole cleaned text is used here, closing punctuation included: join_segment later looks
    // for that full stop.
    const std::string text = shaped_text(state, cleaned);
    state.last_append_at = now;
    append_final_segment(text, target);
    return;
  }
  // Styled text does not go through join_segment, so a full stop already in the text stays, and
  // capitals and title case do not touch it.
  target.edit([&](std::string& text) {
    if (!text.empty() && !text.ends_with(' ') && !ends_with_line_break(text)) text += ' ';
    text += *styled;
  });
  target.added({Piece::styled, *styled});
  state.last_append_at = now;
}

bool starts_lower(char32_t c) { return (c >= U'a' && c <= U'z') || text::is_lowercase(c); }

bool is_opening_mark(char32_t c) {
  return c == U'"' || c == U'\'' || c == U'(' || c == U'-' || c == 0x2013 || c == 0x2014 || c == 0x2018 ||
         c == 0x201C;
}

// Whether the segment goes on the sentence that ends the text: it starts with a lower-case
// letter, or with an opening mark and then one.
bool continues_sentence(std::string_view segment) {
  segment = text::trim_start(segment);
  if (segment.empty()) return false;
  const text::Decoded first = text::decode_at(segment, 0);
  if (starts_lower(first.scalar)) return true;
  // Only one opening mark is looked past: "(and" continues the sentence, but two marks in a row,
  // or a mark alone, do not.
  if (!is_opening_mark(first.scalar) || first.length >= segment.size()) return false;
  return starts_lower(text::decode_at(segment, first.length).scalar);
}

// A turn of two or more sentences of which at least one is a command: each sentence on its
// own. Returns false (nothing done) for any other turn.
bool apply_sentences(std::string_view cleaned, FinalTurnState& state, FinalTextTarget& target,
                     TurnClock::time_point now) {
  if (!has_sentence_break(cleaned)) return false;
  const std::vector<std::string_view> segments = split_sentences(cleaned);
  std::vector<std::optional<SpokenCommand>> commands;
  // Every segment is classified before anything is applied, so the turn can still be refused with
  // the state and the text untouched.
  for (std::string_view segment : segments) commands.push_back(classify_spoken_command(segment));
  if (segments.size() < 2 ||
      std::none_of(commands.begin(), commands.end(), [](auto& c) { return c.has_value(); }))
    return false;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::optional<SpokenCommand>& command = commands[i];
    if (!command) {
      // Plain sentences skip handle_ordinary_text, so a pending case style is not used on them and
      // stays for later.
      const std::string text = shaped_text(state, segments[i]);
      append_final_segment(text, target);
      state.last_append_at = now;
      continue;
    }
    switch (command->kind) {
      case Kind::CapsOn:
      case Kind::CapsOff:
      case Kind::TitleCase:
        set_case_mode(*command, state);
        break;
      case Kind::CaseStyle:
        // Unlike in a turn of its own, the style is set here even right after an append.
        state.pending_case_style = std::pair{command->style, now};
        break;
      case Kind::UndoThat:
        target.undo(true);
        break;
      default:
        // A segment does not split into sentences again, so this call goes no deeper than one
        // level.
        apply_final_turn(segments[i], state, target, now);
        break;
    }
  }
  return true;
}

}  // namespace

void apply_final_turn(std::string_view input, FinalTurnState& state, FinalTextTarget& target,
                      TurnClock::time_point now) {
  const std::string_view cleaned = clean_up(input);
  // On false nothing has changed, and the same text goes on as a single piece.
  if (apply_sentences(cleaned, state, target, now)) return;

  const std::optional<SpokenCommand> command = classify_spoken_command(cleaned);
  if (!command) return handle_ordinary_text(cleaned, state, target, now);

  switch (command->kind) {
    case Kind::NewLine:
    case Kind::NewParagraph: {
      if (is_recent(state, now)) break;
      const bool paragraph = command->kind == Kind::NewParagraph;
      const std::string_view breaks = paragraph ? "\n\n" : "\n";
      target.edit([&](std::string& text) {
        text += breaks;
        target.added({Piece::newline, breaks});
      });
      // A new paragraph ends the list, so the next NextNumber gives 1; a single line break keeps
      // the count.
      if (paragraph) state.list_number = 0;
      return;
    }
    case Kind::Punctuation:
      target.edit([&](std::string& text) {
        // One space is dropped so that the mark sits on the word: "hello " and a comma give
        // "hello,".
        if (text.ends_with(' ')) text.pop_back();
        text += command->text;
        target.added({Piece::punctuation, command->text});
      });
      state.last_append_at = now;
      return;
    case Kind::Symbol:
      target.edit([&](std::string& text) {
        text += command->text;
        target.added({Piece::symbol, command->text});
      });
      state.last_append_at = now;
      return;
    case Kind::NumberedItem:
      return append_numbered_item(target, state, command->number);
    case Kind::NextNumber:
      // The sum is done in int and capped: 0 gives 1, 2 gives 3, and 99 stays 99 however often it
      // is asked for.
      return append_numbered_item(
          target, state, static_cast<std::uint8_t>(std::min<int>(state.list_number + 1, max_list_number)));
    case Kind::Bullet:
      target.edit([&](std::string& text) {
        // The line break is added only in the middle of a line, and the reported piece leaves it
        // out.
        text += (!text.empty() && !ends_with_line_break(text)) ? "\n- " : "- ";
        target.added({Piece::list, "- "});
      });
      return;
    case Kind::CapsOn:
    case Kind::CapsOff:
    case Kind::TitleCase:
      set_case_mode(*command, state);
      return;
    case Kind::CaseStyle:
      if (is_recent(state, now)) break;
      state.pending_case_style = std::pair{command->style, now};
      return;
    case Kind::UndoThat:
      target.undo(false);
      target.added({Piece::command, "[undo]"});
      return;
  }
  // A line break or case style right after an append is taken as words.
  handle_ordinary_text(cleaned, state, target, now);
}

void join_segment(std::string& text, std::string_view segment) {
  if (text.empty()) {
    text = segment;
    return;
  }
  if (!segment.empty() && text.ends_with('.') && continues_sentence(segment)) text.pop_back();
  // No space goes in where either side already has one, or at the start of a line.
  if (!text.ends_with(' ') && !ends_with_line_break(text) && !segment.starts_with(' ')) text += ' ';
  text += segment;
}

void append_final_segment(std::string_view segment, FinalTextTarget& target) {
  target.edit([&](std::string& text) { join_segment(text, segment); });
  // The piece holds the segment as it came, without the joining space or the full stop taken off.
  target.added({Piece::segment, segment});
}

}  // namespace quillo::spoken_commands
